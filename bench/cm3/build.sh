# Shared by the Cortex-M3 benches (source it): installs what is missing and
# builds a bench image for qemu's mps2-an385 from every firmware file but the
# chip's reset entry, every file of the chip backend, the given bench sources,
# and this folder's start-up code and memory map.
#   build_bench OUT SOURCE...   -> OUT/bench.elf, OUT/bench.sym, OUT/bench.map
# OPT (default -Os) sets the optimisation.
CM3_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$CM3_DIR/../.." && pwd)

install_bench_tools() {
    local need=()
    command -v qemu-system-arm >/dev/null || need+=(qemu-system-arm)
    command -v arm-none-eabi-g++ >/dev/null || need+=(gcc-arm-none-eabi)
    local libs=/usr/lib/arm-none-eabi/newlib/thumb/v7-m/nofp
    [ -e $libs/libc.a ] || need+=(libnewlib-arm-none-eabi)
    [ -e $libs/libstdc++.a ] || need+=(libstdc++-arm-none-eabi-newlib)
    if [ ${#need[@]} -gt 0 ]; then
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        $sudo apt-get update -qq
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
    fi
}

build_bench() {
    local out=$1
    shift
    local cxx=arm-none-eabi-g++
    local flags=(-mcpu=cortex-m3 -mthumb "${OPT:--Os}" -fno-exceptions -fno-rtti
                 -ffunction-sections -fdata-sections -ffp-contract=off -std=c++20 -flto
                 -Wall -Wextra -Werror -I"$ROOT/Core/Inc" -I"$ROOT/ZYP_LIB"
                 -I"$ROOT/platform/include" -I"$ROOT/platform/stm32f1" -I"$CM3_DIR")
    mkdir -p "$out"
    rm -f "$out"/*.o
    # The backend's objects are named apart: several of its files share a
    # name with a firmware file.
    local objs=() f o
    for f in "$ROOT"/Core/Src/*.cpp "$ROOT"/ZYP_LIB/*.cpp "$ROOT"/platform/stm32f1/*.cpp "$@"; do
        # The chip's reset entry and the pair's application variant stay out.
        case $(basename "$f") in entry.cpp | image_app.cpp) continue ;; esac
        case $f in
            "$ROOT"/platform/stm32f1/*) o=$out/stm32f1_$(basename "${f%.cpp}").o ;;
            "$ROOT"/Core/* | "$ROOT"/ZYP_LIB/*) o=$out/$(basename "${f%.cpp}").o ;;
            *) o=$out/bench_$(basename "${f%.cpp}").o ;;
        esac
        "$cxx" "${flags[@]}" -c "$f" -o "$o"
        objs+=("$o")
    done
    arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -c "$CM3_DIR/startup.S" -o "$out/startup.o"
    # The chip's PLATFORM_Halt spins for a debugger; every call goes to the
    # bench's __wrap_PLATFORM_Halt instead, which reports it and ends the run.
    "$cxx" -mcpu=cortex-m3 -mthumb "${OPT:--Os}" -flto -nostartfiles --specs=nano.specs --specs=nosys.specs \
        -T "$CM3_DIR/mps2_an385.ld" -Wl,--gc-sections -Wl,--wrap=PLATFORM_Halt \
        -Wl,-Map="$out/bench.map" "$out/startup.o" "${objs[@]}" -o "$out/bench.elf"
    arm-none-eabi-nm -S "$out/bench.elf" >"$out/bench.sym"
}
