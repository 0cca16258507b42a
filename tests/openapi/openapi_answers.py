"""Checks HTTP answers against the API documents in docs/openapi/.

An answer is (method, target, status, content type, body). It conforms when one of the
documents has an operation for the method on a path template matching the target's path, that
operation documents the status, and - for a JSON answer - the body validates against the
documented schema (JSON Schema 2020-12, the dialect of OpenAPI 3.1). A GET path that no template
matches is the landing page ("/") of the registry and the usage service, whose routers send every
unclaimed GET there.

Used as a library by the Python black-box tests and as a program over the answers the C++
black-box tests record (ORVA_ANSWER_LOG, one JSON object per line):

    python3 openapi_answers.py ANSWERS.jsonl
"""

import json
import os
import re
import sys
from urllib.parse import unquote, urlsplit

import jsonschema
import yaml

DOCS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "openapi")
DOCUMENTS = ("registry", "usage", "dist")
_METHODS = ("get", "put", "post", "delete", "patch", "options", "head")


def _template_regex(template, subtree):
    # A path item marked `x-orva-subtree` is served for everything below its last "/": its last
    # parameter takes the rest of the path, slashes included, or nothing.
    parts = re.split(r"(\{[^}]+\})", template)
    out = ""
    for i, p in enumerate(parts):
        if p.startswith("{"):
            out += ".*" if subtree and i == len(parts) - 2 else "[^/]+"
        else:
            out += re.escape(p)
    return re.compile("^" + out + "$")


class Document:
    def __init__(self, name):
        self.name = name
        with open(os.path.join(DOCS_DIR, name + ".yaml"), encoding="utf-8") as f:
            self.spec = yaml.safe_load(f)
        self.resolver = jsonschema.RefResolver.from_schema(self.spec)
        self.paths = [(t, _template_regex(t, ops.get("x-orva-subtree", False)), ops)
                      for t, ops in self.spec["paths"].items()]

    def operation(self, method, path):
        method = "get" if method.upper() == "HEAD" else method.lower()
        literal = [(t, ops) for t, rx, ops in self.paths if "{" not in t and t == path]
        templated = [(t, ops) for t, rx, ops in self.paths if "{" in t and rx.match(path)]
        for t, ops in literal + templated:
            if method in ops:
                return t, ops[method]
            # A path item marked `x-orva-any-method` answers every method as it answers GET.
            if ops.get("x-orva-any-method", False) and "get" in ops:
                return t, ops["get"]
        if not literal and not templated and method == "get" and self.name != "dist":
            return "/", self.spec["paths"]["/"]["get"]
        return None, None

    def _deref(self, node):
        while isinstance(node, dict) and "$ref" in node:
            _, node = self.resolver.resolve(node["$ref"])
        return node

    def check(self, method, target, status, content_type, body):
        """None when the answer conforms, else why it does not."""
        path = unquote(urlsplit(target).path)
        template, op = self.operation(method, path)
        if op is None:
            return f"{self.name}: no operation {method} {path}"
        responses = op.get("responses", {})
        response = self._deref(responses.get(str(status)) or responses.get("default"))
        if response is None:
            return f"{self.name}: {method} {template} documents no status {status}"
        media = (content_type or "").split(";")[0].strip().lower()
        content = response.get("content") or {}
        if media != "application/json":
            return None
        if "application/json" not in content:
            return f"{self.name}: {method} {template} {status} documents no JSON body"
        schema = content["application/json"].get("schema", {})
        try:
            value = json.loads(body)
        except ValueError as e:
            return f"{self.name}: {method} {template} {status}: body is not JSON: {e}"
        validator = jsonschema.Draft202012Validator(schema, resolver=self.resolver)
        errors = sorted(validator.iter_errors(value), key=lambda e: list(e.path))
        if errors:
            where = "/".join(str(p) for p in errors[0].path)
            return (f"{self.name}: {method} {template} {status}: {errors[0].message}"
                    f" at '{where}' in {body[:300]!r}")
        return None


_loaded = {}


def document(name):
    if name not in _loaded:
        _loaded[name] = Document(name)
    return _loaded[name]


def check(method, target, status, content_type, body, program=None):
    """None when the answer conforms to the program's document (or, with no program named, to
    any of the three), else the reasons it conforms to none."""
    names = [program] if program else DOCUMENTS
    reasons = []
    for name in names:
        why = document(name).check(method, target, status, content_type, body)
        if why is None:
            return None
        reasons.append(why)
    return "; ".join(reasons)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    if not os.path.exists(argv[1]):
        print(f"openapi_answers: {argv[1]} does not exist: no answers were recorded",
              file=sys.stderr)
        return 1
    checked, failures, seen = 0, [], set()
    with open(argv[1], encoding="utf-8") as f:
        for line in f:
            a = json.loads(line)
            if not (a.get("content_type") or "").startswith("application/json"):
                continue
            key = (a["method"], a["target"], a["status"], a.get("body", ""))
            if key in seen:
                continue
            seen.add(key)
            checked += 1
            why = check(a["method"], a["target"], a["status"], a["content_type"], a.get("body", ""))
            if why:
                failures.append(f"{a['method']} {a['target']} -> {a['status']}: {why}")
    for f in failures:
        print(f, file=sys.stderr)
    print(f"openapi_answers: {checked} distinct JSON answers checked, {len(failures)} do not "
          f"conform")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
