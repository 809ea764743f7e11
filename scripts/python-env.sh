# The supported Python interpreters and what a test environment holds; sourced by the scripts
# that make virtual environments.

# The build backend, installed into each environment that builds the package (install_package).
PYTHON_BUILD_PACKAGES=("scikit-build-core>=0.10")

# The packages the Python tests need (the package under test is installed from the checkout).
PYTHON_TEST_PACKAGES=(pytest mypy avro fastavro hypothesis pymongo trustme)

# The supported versions, best first: 3.12 and 3.13, else 3.11.
SUPPORTED_PYTHONS=(3.12 3.13 3.11)

# Prints the real executable of interpreter X.Y, or nothing. A pyenv shim that exists but is not
# selected is resolved through the pyenv version that provides it.
find_interpreter() {
  local version="$1" cmd exe v
  cmd="$(command -v "python$version" || true)"
  [ -n "$cmd" ] || return 0
  if exe="$("$cmd" -c 'import sys; print(sys.executable)' 2>/dev/null)"; then
    echo "$exe"
    return 0
  fi
  if command -v pyenv >/dev/null 2>&1; then
    for v in $(pyenv versions --bare 2>/dev/null | grep -E "^${version//./\\.}(\.[0-9]+)?$" | sort -rV); do
      if exe="$(PYENV_VERSION="$v" "$cmd" -c 'import sys; print(sys.executable)' 2>/dev/null)"; then
        echo "$exe"
        return 0
      fi
    done
  fi
}

# Prints the executable of the best supported interpreter found, or fails with a message.
best_interpreter() {
  local version exe
  for version in "${SUPPORTED_PYTHONS[@]}"; do
    exe="$(find_interpreter "$version")"
    if [ -n "$exe" ]; then
      echo "$exe"
      return 0
    fi
  done
  echo "$(basename "$0"): no supported Python interpreter (3.11 or later) found" >&2
  return 1
}

# install_package EXE VENV [--no-test-tools] [PIP_ARGS...]: makes the virtual environment VENV
# with the interpreter EXE when it is missing, installs the build backend and (unless told
# otherwise) the test tools, then the package from the checkout, PIP_ARGS passed to pip (-C
# settings). The package is built without an isolated build environment: the backend installed
# here is used, which spares each build a fresh environment from the package index.
install_package() {
  local exe="$1" venv="$2" tools=("${PYTHON_TEST_PACKAGES[@]}")
  shift 2
  if [ "${1:-}" = "--no-test-tools" ]; then
    tools=()
    shift
  fi
  if [ ! -x "$venv/bin/python" ]; then "$exe" -m venv "$venv" || return 1; fi
  "$venv/bin/python" -m pip install --quiet "${PYTHON_BUILD_PACKAGES[@]}" "${tools[@]}" || return 1
  "$venv/bin/python" -m pip install --quiet --no-build-isolation "$@" . || return 1
}
