// The VSOP2013 coefficient block, assembled into the core from data/vsop2013.bin (written by
// tools/gen_vsop2013.py). The build passes the file's path in ORVIK_VSOP2013_BLOCK_PATH and
// recompiles this unit when the file changes.
#include <cstdint>
#include <span>

#include "ephemeris/vsop2013.hpp"

#ifndef ORVIK_VSOP2013_BLOCK_PATH
#error "ORVIK_VSOP2013_BLOCK_PATH must name the VSOP2013 coefficient block"
#endif

// Read-only data, local to the module: hidden symbols, no relocation.
asm(".pushsection .rodata.orvik_vsop2013, \"a\", %progbits\n"
    ".globl orvik_vsop2013_block\n"
    ".hidden orvik_vsop2013_block\n"
    ".type orvik_vsop2013_block, %object\n"
    ".balign 16\n"
    "orvik_vsop2013_block:\n"
    ".incbin \"" ORVIK_VSOP2013_BLOCK_PATH "\"\n"
    ".Lorvik_vsop2013_block_end:\n"
    ".size orvik_vsop2013_block, .Lorvik_vsop2013_block_end - orvik_vsop2013_block\n"
    ".globl orvik_vsop2013_block_size\n"
    ".hidden orvik_vsop2013_block_size\n"
    ".type orvik_vsop2013_block_size, %object\n"
    ".balign 8\n"
    "orvik_vsop2013_block_size:\n"
    ".8byte .Lorvik_vsop2013_block_end - orvik_vsop2013_block\n"
    ".size orvik_vsop2013_block_size, 8\n"
    ".popsection\n");

extern "C" {
__attribute__((visibility("hidden"))) extern const unsigned char orvik_vsop2013_block[];
__attribute__((visibility("hidden"))) extern const std::uint64_t orvik_vsop2013_block_size;
}

namespace orvik {

std::span<const std::uint8_t> vsop2013_embedded_block() {
    return {reinterpret_cast<const std::uint8_t*>(orvik_vsop2013_block),
            static_cast<std::size_t>(orvik_vsop2013_block_size)};
}

}  // namespace orvik
