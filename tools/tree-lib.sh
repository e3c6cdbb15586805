# Shared by the armhf and sanitizer scripts; source it, do not run it.

# copy_work_tree REPO DEST: copies the work tree of REPO (tracked and new files, nothing
# ignored, no venvs or build outputs) into DEST, so that a special build never sees or
# replaces the everyday one.
copy_work_tree() {
    local repo=$1 dest=$2
    mkdir -p "$dest"
    (
        cd "$repo"
        git ls-files -z -co --exclude-standard |
            while IFS= read -r -d '' f; do
                case "$f" in .venv/* | build/* | *.so | */__pycache__/*) continue ;; esac
                [ -f "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"
            done |
            tar --null -T - -cf -
    ) | tar -C "$dest" -xf -
}
