// The request's context as a statement's options, the one conversion every store uses: past the
// context's deadline the statement is cancelled on the server (and a pooled connection is no
// longer waited for). Results arrive as text unless a store asks for binary.
//
// Thread-safety: a pure function.
#pragma once

#include "internal/platform/context/context.h"
#include "internal/platform/pg/queryer.h"

namespace orva::repository {

[[nodiscard]] inline platform::pg::QueryOptions Options(
    const platform::context::Context& ctx,
    platform::pg::ResultFormat format = platform::pg::ResultFormat::kText) {
  return platform::pg::QueryOptions{.result_format = format, .deadline = ctx.deadline};
}

}  // namespace orva::repository
