# Sourced by the build scripts: sets `launcher` to the CMake options that
# compile through ccache when it is installed, and makes ccache hash paths
# relative to the checkout without the build directory, so another clone of
# the same sources reuses the objects. Needs `root` set to the checkout.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  # Precompiled headers (LUMORA_PCH): ccache hits a source that uses one only
  # when it may ignore the header's __DATE__/__TIME__ and the macros defined
  # before it.
  export CCACHE_SLOPPINESS=pch_defines,time_macros
fi
