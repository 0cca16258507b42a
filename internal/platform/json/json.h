// The JSON module in one include: the generic tree (value.h), the writer and escaping rules
// (writer.h), the reader (reader.h) and declarative record decoding (decoder.h).
#pragma once

#include "internal/platform/json/decoder.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
