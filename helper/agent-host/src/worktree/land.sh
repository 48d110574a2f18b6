#!/bin/sh
# Lands this task's branch on the branch the main checkout is on.
#
# Run it from the task's worktree, once the work is committed and verified:
#     sh "$(git rev-parse --git-common-dir)/vesparol/land.sh"
#
# It fast-forwards the main checkout's branch to this worktree's commit. One landing runs at
# a time per repository: the others wait for the lock directory vesparol/land.lock beside
# this script (a lock whose landing is gone is removed at once).
#
# Uncommitted edits in the main checkout belong to whoever works there. Edits in files this
# change does not touch stay as they are. Edits in files it touches are carried across the
# fast-forward when they merge cleanly (a safety copy is kept in the stash until they are
# back); edits that would conflict, and untracked or ignored files that would be overwritten,
# stop the landing and nothing is touched.
#
# Every landing is recorded in vesparol/landed/<branch> and vesparol/history/<branch>
# (slashes in the branch become hyphens).
#
# Exit codes:
#   0  landed, or there was nothing to land
#   2  the main checkout's branch moved: rebase onto it here, re-run the checks the change
#      needs, commit, and run this again
#   3  this worktree has uncommitted changes: commit them first
#   4  blocked by the main checkout: its uncommitted edits conflict with this change, or its
#      untracked or ignored files would be overwritten; a person decides
#   5  anything else; the message says what

LC_ALL=C
export LC_ALL
unset CDPATH

say() {
    printf '%s\n' "$@"
}

fail() {
    code="$1"
    shift
    say "$@"
    exit "$code"
}

if ! top=$(git rev-parse --show-toplevel 2>/dev/null) || [ -z "$top" ]; then
    fail 5 "Not inside a git worktree."
fi

if ! branch=$(git symbolic-ref --quiet --short HEAD 2>/dev/null) || [ -z "$branch" ]; then
    fail 5 "This worktree is on a detached HEAD: check out the task branch first."
fi

gitdir=
if common=$(git rev-parse --git-common-dir 2>/dev/null) && [ -n "$common" ]; then
    case "$common" in
        -*) common="./$common" ;;
    esac
    gitdir=$(cd "$common" 2>/dev/null && pwd -P) || gitdir=
fi
if [ -z "$gitdir" ]; then
    fail 5 "Could not find the repository's git directory."
fi

# The main checkout is the first entry of the list. Entries are read NUL-separated, since a
# folder name may hold a line feed: read by lines, part of such a name would pass for another
# entry, and the landing could move another worktree's branch.
soh=$(printf '\001')
nl='
'
first=$(git worktree list --porcelain -z 2>/dev/null | tr '\n\000' '\001\n' | sed -n '1p')
main=
case "$first" in
    "worktree "*) main=${first#worktree } ;;
esac
case "$main" in
    *"$soh"* | *"$nl"*)
        fail 5 "The main checkout's folder name holds a line feed, which this script cannot land on safely. Land this branch by hand."
        ;;
esac
if [ -z "$main" ] || [ "$main" = "$top" ]; then
    fail 5 "Run this from the task's worktree, not from the main checkout."
fi

if ! base=$(git -C "$main" symbolic-ref --quiet --short HEAD 2>/dev/null) || [ -z "$base" ]; then
    fail 5 "The main checkout ($main) is on a detached HEAD, so there is no branch to land on."
fi

# One landing at a time. Making a directory is atomic, so exactly one landing gets it.
dir="$gitdir/vesparol"
lock="$dir/land.lock"
mkdir -p "$dir" 2>/dev/null
waited=0
while ! mkdir "$lock" 2>/dev/null; do
    held=$(cat "$lock/pid" 2>/dev/null) || held=
    pid=$held
    case "$pid" in
        "" | *[!0-9]*) pid= ;;
    esac
    # Without a pid the holder has only just made the lock: wait for it like a live one.
    # A pid we may not signal still names a live process, so ps has the last word.
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && ! ps -p "$pid" >/dev/null 2>&1; then
        # Another landing may have replaced the stale lock meanwhile; remove only the one seen.
        again=$(cat "$lock/pid" 2>/dev/null) || again=
        if [ "$again" = "$held" ]; then
            rm -rf "$lock"
        fi
        continue
    fi
    waited=$((waited + 1))
    if [ "$waited" -gt 600 ]; then
        fail 5 "Another landing has held $lock for 10 minutes. Remove it if no landing is running, then run this again."
    fi
    sleep 1
done
trap 'rm -rf "$lock"' EXIT
trap 'exit 5' INT TERM HUP
printf '%s\n' "$$" >"$lock/pid"

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    say "This worktree has uncommitted changes. Commit the files the task touched, then run this again:"
    git status --short --untracked-files=no
    exit 3
fi

untracked=$(git status --porcelain | sed -n 's/^?? //p')
if [ -n "$untracked" ]; then
    say "Not in the commit (untracked here, left behind):" "$untracked"
fi

task=$(git rev-parse HEAD)
before=$(git -C "$main" rev-parse HEAD)
if [ "$task" = "$before" ]; then
    fail 0 "Nothing to land: $branch has no commits beyond $base."
fi

if ! git merge-base --is-ancestor --end-of-options "$before" "$task" 2>/dev/null; then
    fail 2 "$base has moved since $branch was cut. Rebase here and land again:" \
        "    git rebase $base" \
        "Resolve any conflicts in this worktree (you know this change), re-run the checks it needs, commit, then run this again."
fi

# Writes the landed and history records; fails when either cannot be written.
record() {
    leaf=$(printf '%s' "$branch" | tr '/' '-')
    mkdir -p "$dir/landed" "$dir/history" 2>/dev/null &&
        { printf '%s\n' "$task" >"$dir/landed/$leaf"; } 2>/dev/null &&
        { printf '%s %s\n' "$before" "$task" >>"$dir/history/$leaf"; } 2>/dev/null
}

not_recorded() {
    say "Landed $branch on $base in $main, but the landing could not be recorded in $dir."
}

# Records the landing and ends with the message that says so.
landed() {
    if ! record; then
        not_recorded
        exit 5
    fi
    short=$(git rev-parse --short "$task")
    say "Landed $branch on $base in $main ($short)." \
        "Leave this worktree and its branch in place: the app removes both once this turn ends."
    exit 0
}

if out=$(git -C "$main" merge --ff-only --no-overwrite-ignore --quiet "$task" 2>&1); then
    landed
fi

tab=$(printf '\t')
case "$out" in
    *"untracked working tree files would be overwritten"*)
        say "Blocked: untracked files in the main checkout ($main) would be overwritten by this change:"
        printf '%s\n' "$out" | while IFS= read -r line; do
            case "$line" in
                "$tab"*) say "${line#"$tab"}" ;;
            esac
        done
        fail 4 "They belong to whoever works there. Ask a person to move or commit them, then run this again."
        ;;
    *"local changes"*"would be overwritten"*) ;;
    *)
        fail 5 "The fast-forward of $main failed:" "$out"
        ;;
esac

# The main checkout's uncommitted edits are in the way: carry them across the fast-forward.
if ! snapshot=$(git -C "$main" stash create 2>/dev/null) || [ -z "$snapshot" ]; then
    fail 5 "Could not snapshot the main checkout's uncommitted edits."
fi

merged=$(git -C "$main" merge-tree --write-tree --name-only "$task" "$snapshot" 2>&1)
status=$?
if [ "$status" -eq 1 ]; then
    say "Blocked: this change conflicts with uncommitted edits in the main checkout ($main) in:"
    printf '%s\n' "$merged" | sed '1d;/^$/,$d'
    fail 4 "Those edits belong to whoever works there and nothing was touched. Ask a person to commit or finish them, then run this again."
fi
if [ "$status" -ne 0 ]; then
    fail 5 "Could not check the main checkout's uncommitted edits against this change (git 2.38 or newer is needed):" "$merged"
fi

if ! git -C "$main" stash store -m "vesparol land $branch: safety copy of the uncommitted edits" "$snapshot" >/dev/null 2>&1; then
    fail 5 "Could not keep a safety copy of the main checkout's edits."
fi
name=$(git -C "$main" stash list --format='%gd %H' | while read -r entry commit; do
    if [ "$commit" = "$snapshot" ]; then
        printf '%s\n' "$entry"
        break
    fi
done)
safety=${name:-$snapshot}

put_back() {
    git -C "$main" stash apply --index --quiet "$snapshot" >/dev/null 2>&1 ||
        git -C "$main" stash apply --quiet "$snapshot" >/dev/null 2>&1
}

tree_of() {
    git -C "$main" rev-parse --verify --quiet "$1^{tree}" 2>/dev/null
}

# Someone may have edited the main checkout since the snapshot; resetting now would lose that.
again=$(git -C "$main" stash create 2>/dev/null) || again=
if [ -z "$again" ] || [ "$(tree_of "$again")" != "$(tree_of "$snapshot")" ] ||
    [ "$(tree_of "$again^2")" != "$(tree_of "$snapshot^2")" ]; then
    if [ -n "$name" ]; then
        git -C "$main" stash drop --quiet "$name" >/dev/null 2>&1
    fi
    fail 5 "The main checkout ($main) changed during the landing; nothing was touched. Run this again."
fi

if ! git -C "$main" reset --hard --quiet >/dev/null 2>&1; then
    fail 5 "Could not set the main checkout aside for the fast-forward; its edits are untouched and also saved as $safety."
fi

if ! git -C "$main" merge --ff-only --no-overwrite-ignore --quiet "$task" >/dev/null 2>&1; then
    if put_back; then
        fail 5 "The fast-forward of $main failed after setting its edits aside; they are back in place (a copy stays in $safety)."
    fi
    fail 5 "The fast-forward of $main failed after setting its edits aside, and they did not come back cleanly." \
        "They are safe in $safety: tell the person who works in $main to run 'git stash pop' there."
fi

if ! put_back; then
    recorded=yes
    record || recorded=no
    say "Landed, but the main checkout's uncommitted edits did not come back cleanly." \
        "They are safe in $safety: tell the person who works in $main to run 'git stash pop' there."
    if [ "$recorded" = no ]; then
        not_recorded
    fi
    exit 5
fi

if [ -n "$name" ]; then
    git -C "$main" stash drop --quiet "$name" >/dev/null 2>&1
fi
say "Carried the uncommitted edits in the main checkout across the fast-forward."
landed
