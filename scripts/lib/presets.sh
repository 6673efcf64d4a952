# Sourced by scripts/test and scripts/package-windows, after
# install-missing.sh: the presets, the Debian packages each one needs, and
# which of them can run on this host. tests/host_presets/check-host-presets
# tries the choice for other kinds of host.

# Every preset scripts/test runs, in the order it runs them. Each is a
# workflow preset (configure, build, test). Each Windows command preset runs
# after the DLL's of its architecture, whose Wine prefix it uses.
all_presets=(default asan tsan valgrind win32 win64 win32-cpp win64-cpp aarch64 s390x i686 armhf riscv64 ppc64le
             fuzz)

# The kind of machine, as `uname -m` names it. A function, so that the
# choice below can be made for another kind.
host_machine() { uname -m; }

# What configuring and building preset $1 needs, one package a line: the
# compilers and the libraries its configure looks for. Every preset needs
# the compiler of this machine, CMake, Ninja, pkg-config (the installed
# package's consumer) and Python (the package checks); the cross builds
# compile GoogleTest's sources and use CLI11's headers.
preset_build_packages() {
  printf '%s\n' build-essential cmake ninja-build pkg-config python3
  case $1 in
    # The Python module (its venv install: setuptools and wheel), Mono for
    # the .NET assembly, Free Pascal for the Pascal programs, and the
    # benchmark with its libcrypto peers.
    default) printf '%s\n' libgtest-dev libcli11-dev python3-dev python3-venv python3-setuptools \
                           python3-wheel pybind11-dev python3-pybind11 mono-mcs mono-devel fp-compiler \
                           libbenchmark-dev libssl-dev ;;
    # The sanitizers' runtimes, where Debian builds them.
    asan) printf '%s\n' libgtest-dev libcli11-dev libasan8 libubsan1 ;;
    tsan) printf '%s\n' libgtest-dev libcli11-dev libtsan2 ;;
    valgrind) printf '%s\n' libgtest-dev libcli11-dev ;;
    # The MinGW-w64 cross compilers in the win32 thread model; clang and lld
    # for the host built as Visual Studio would; llvm-dlltool for the import
    # libraries; Mono for the assembly that the zip carries.
    win32) printf '%s\n' g++-mingw-w64-i686-win32 googletest clang lld llvm mono-mcs mono-devel ;;
    win64) printf '%s\n' g++-mingw-w64-x86-64-win32 googletest clang lld llvm mono-mcs mono-devel ;;
    # The same compilers in the posix thread model, for the C++ face and
    # veltrano.exe, which need std::thread; CLI11's headers; Mono's
    # compiler, as the package's VeltranoNet.dll comes from these builds.
    win32-cpp) printf '%s\n' g++-mingw-w64-i686-posix googletest libcli11-dev mono-mcs mono-devel ;;
    win64-cpp) printf '%s\n' g++-mingw-w64-x86-64-posix googletest libcli11-dev mono-mcs mono-devel ;;
    # The emulator is looked for at configure time. The assembly is built
    # here too, for the package beside this build's library.
    aarch64) printf '%s\n' g++-aarch64-linux-gnu googletest libcli11-dev qemu-user mono-mcs mono-devel ;;
    s390x) printf '%s\n' g++-s390x-linux-gnu googletest libcli11-dev qemu-user ;;
    i686) printf '%s\n' g++-i686-linux-gnu googletest libcli11-dev ;;
    armhf) printf '%s\n' g++-arm-linux-gnueabihf googletest libcli11-dev qemu-user ;;
    riscv64) printf '%s\n' g++-riscv64-linux-gnu googletest libcli11-dev qemu-user ;;
    ppc64le) printf '%s\n' g++-powerpc64le-linux-gnu googletest libcli11-dev qemu-user ;;
    # clang with libFuzzer.
    fuzz) printf '%s\n' clang libclang-rt-14-dev libgtest-dev libcli11-dev ;;
  esac
}

# The file systems users carry files on, for the output and key-file tests:
# a FUSE passthrough (bindfs), exFAT and FAT through FUSE on loop devices,
# with the tools that make them; and setfacl, for directories with a
# default ACL.
file_system_test_packages() {
  printf '%s\n' bindfs exfat-fuse exfatprogs fusefat dosfstools acl
}

# What running preset $1's tests needs beyond its build.
preset_test_packages() {
  case $1 in
    # The Python tests (pytest, numpy, a Dask cluster, mypy for the stubs),
    # Mono for the C# tests, the file systems of the output tests,
    # matplotlib for scripts/bench's charts, and strace for the command's
    # count of system calls a file.
    default) printf '%s\n' python3-pytest python3-numpy python3-distributed python3-mypy mono-runtime \
                           python3-matplotlib strace
             file_system_test_packages ;;
    asan) file_system_test_packages ;;
    valgrind) printf '%s\n' valgrind
              file_system_test_packages ;;
    # 32- and 64-bit Wine, which also makes the build's Wine prefix.
    win32 | win32-cpp) printf '%s\n' wine wine32:i386 ;;
    win64 | win64-cpp) printf '%s\n' wine wine64 ;;
    # Debian's i386 C and C++ runtimes, with which the x86-64 kernel runs
    # the i686 programs itself.
    i686) printf '%s\n' libc6:i386 libstdc++6:i386 libgcc-s1:i386 ;;
  esac
}

# Why preset $1 cannot run on a host of kind $2; nothing when it can. The
# rest is Debian's to say: a preset whose packages it does not offer here
# is left out too (choose_presets).
preset_unfit() {
  local preset=$1 machine=$2
  case $preset in
    win32 | win64)
      [ "$machine" = x86_64 ] ||
        echo "Wine runs the Windows DLL's tests only on an x86-64 host (this one is $machine)" ;;
    win32-cpp | win64-cpp)
      [ "$machine" = x86_64 ] ||
        echo "Wine runs veltrano.exe's tests only on an x86-64 host (this one is $machine)" ;;
    i686)
      [ "$machine" = x86_64 ] ||
        echo "its tests are 32-bit x86 programs, which only an x86-64 kernel runs itself (qemu-i386 hangs on their threads; this host is $machine)" ;;
    aarch64 | s390x | armhf | riscv64 | ppc64le)
      # `uname -m` names each CPU as its preset is named, but 32-bit Arm,
      # which it names by the architecture's version (armv7l, armv8l).
      local cpu=$machine
      [[ $machine != armv* ]] || cpu=armhf
      [ "$cpu" != "$preset" ] ||
        echo "it is this host's own CPU, which the native presets test" ;;
  esac
}

# What scripts/package-linux needs beside the builds of its presets:
# dpkg-shlibdeps and lintian, and what runs the i386 and arm64 commands it
# unpacks (Debian's i386 runtimes, qemu-user).
linux_package_packages() {
  printf '%s\n' dpkg-dev lintian qemu-user
  preset_test_packages i686
}

# The packages of the presets named, build and test alike, each once.
presets_packages() {
  local preset
  for preset in "$@"; do
    preset_build_packages "$preset"
    preset_test_packages "$preset"
  done | awk '!seen[$0]++'
}

# Of the presets named, those this host can run, into the array `chosen`,
# in their order; one line on standard error for each one left out, with
# why. Host rules first; then, where $offer_check is "yes", the packages
# that are missing are asked of apt (its lists updated by the caller): a
# preset that needs one Debian does not offer here is left out too.
choose_presets() {
  local machine preset why package
  machine=$(host_machine)
  chosen=()
  for preset in "$@"; do
    why=$(preset_unfit "$preset" "$machine")
    if [ -z "$why" ] && [ "${offer_check:-no}" = yes ]; then
      for package in $(preset_build_packages "$preset"; preset_test_packages "$preset"); do
        if ! package_installed "$package" && ! package_offered "$package"; then
          why="Debian offers no $package for this host ($machine)"
          break
        fi
      done
    fi
    if [ -n "$why" ]; then
      echo "left out: $preset: $why" >&2
    else
      chosen+=("$preset")
    fi
  done
}

# Whether $1 names a preset of all_presets.
known_preset() {
  local preset
  for preset in "${all_presets[@]}"; do
    [ "$preset" = "$1" ] && return 0
  done
  return 1
}
