#!/usr/bin/env bash
# The lint script against small trees made here: a clean one passes, and each
# layering rule fails on the tree that breaks it.
set -u
lint="$(cd "$(dirname "$0")/.." && pwd)/lint"
project="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d "${TMPDIR:-/tmp}/lint_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# A tree of one library and two services; $1 names the fault to plant.
make_tree() {
    local tree="$work/$1"
    mkdir -p "$tree/lib/kit" "$tree/applications/services/alpha" "$tree/applications/services/beta"
    cp "$project/.clang-format" "$tree/"
    printf '#pragma once\n\nint alpha_secret(void);\n' >"$tree/applications/services/alpha/alpha_internal.h"
    printf '#pragma once\n\nint alpha_value(void);\n' >"$tree/applications/services/alpha/alpha.h"
    printf '#include "alpha/alpha_internal.h"\n\nint alpha_value(void) {\n    return alpha_secret();\n}\n' \
        >"$tree/applications/services/alpha/alpha.cpp"
    printf '#include "alpha/alpha.h"\n\nint beta_value(void) {\n    return alpha_value();\n}\n' \
        >"$tree/applications/services/beta/beta.cpp"
    printf 'int kit_value(void) {\n    return 1;\n}\n' >"$tree/lib/kit/kit.cpp"
    case "$1" in
    private) printf '#include "alpha/alpha_internal.h"\n' >>"$tree/applications/services/beta/beta.cpp" ;;
    library) printf '#include "alpha/alpha.h"\n' >"$tree/lib/kit/kit_uses_service.cpp" ;;
    esac
    git -C "$tree" init -q
    echo "$tree"
}

expect() { # tree, check name, OK|FAIL
    local output
    output=$("$lint" "$1")
    if printf '%s\n' "$output" | grep -q "^$3 *$2\$"; then
        echo "ok: $(basename "$1"): $3 $2"
    else
        echo "FAILED: $(basename "$1"): expected $3 $2, got:"
        printf '%s\n' "$output" | sed 's/^/    /'
        failures=$((failures + 1))
    fi
}

clean=$(make_tree clean)
expect "$clean" "private headers stay in their module" OK
expect "$clean" "libraries include no service header" OK
if ! "$lint" "$clean" >/dev/null; then
    echo "FAILED: the clean tree does not pass"
    failures=$((failures + 1))
fi

expect "$(make_tree private)" "private headers stay in their module" FAIL
expect "$(make_tree library)" "libraries include no service header" FAIL

[ $failures -eq 0 ]
