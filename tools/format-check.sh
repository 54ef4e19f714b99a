#!/bin/sh
# Checks the C++ lines changed since the merge-base with main (or with
# FORMAT_BASE, a commit) against the project's .clang-format, working tree
# included; lines nobody touched are not held to it. Prints what
# clang-format would change and exits 1 when there is anything.
set -eu
cd "$(dirname "$0")/.."
command -v git-clang-format >/dev/null || {
    echo "format-check: needs git-clang-format (Debian: clang-format)" >&2
    exit 1
}
base=${FORMAT_BASE:-}
if [ -z "$base" ]; then
    for branch in origin/main main; do
        if git rev-parse --verify -q "$branch" >/dev/null; then
            base=$(git merge-base HEAD "$branch")
            break
        fi
    done
fi
# A clone with no main (CI's checkout of one branch): the last commit's own lines.
if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ] && [ -z "${FORMAT_BASE:-}" ] &&
    [ -z "$(git status --porcelain --untracked-files=no)" ]; then
    base=$(git rev-parse -q --verify HEAD~1 || true)
fi
[ -n "$base" ] || { echo "format-check: no commit to compare with"; exit 0; }
out=$(git clang-format --diff --extensions cpp,h "$base" -- 2>&1)
if printf '%s\n' "$out" | grep -q '^diff --git'; then
    printf '%s\n' "$out"
    echo "format-check: the lines above, changed since $(git rev-parse --short "$base"), differ" \
        "from .clang-format (fix: git clang-format $(git rev-parse --short "$base"))" >&2
    exit 1
fi
echo "format-check: the lines changed since $(git rev-parse --short "$base") follow .clang-format"
