# shellcheck shell=bash
# The processors and their names in the tools the scripts drive, written once; sourced by
# cross.sh, qemu-smoke.sh, qemu-tests.sh, release.sh and deb.sh.
#
#   arch_names ARCH || exit 2
#
# sets, for ARCH (one of $arch_all):
#   arch_deb       Debian's architecture ("" for big-endian mips: Debian 12 has no port)
#   arch_triplet   the GNU triplet of Debian's cross compiler
#   arch_openssl   OpenSSL's Configure target (Debian's)
#   arch_qemu      the qemu-user emulator ("" for x86_64, which runs natively)
#   arch_bits      32 or 64
#   arch_manifest  the key of the processor in the release manifest (the client's names)
#   arch_openwrt   the OpenWrt package architectures the build serves (opkg installs a package
#                  only on the architectures the device lists). ARMv7: Debian's armhf baseline
#                  (VFPv3-D16) runs on every Cortex-A with a floating-point unit, not on the
#                  FPU-less ones (arm_cortex-a9, arm_cortex-a7). MIPS: MIPS32 release 2 (24Kc, 74Kc).
# and prints nothing; an unknown ARCH returns 1.
# shellcheck disable=SC2034  # the variables are the sourcing script's
arch_all="x86_64 aarch64 armv7 mipsel mips"

arch_names() {
  arch_deb="" arch_triplet="" arch_openssl="" arch_qemu="" arch_bits=32 arch_manifest="" arch_openwrt=""
  case "$1" in
    x86_64)
      arch_deb=amd64 arch_triplet=x86_64-linux-gnu arch_openssl=debian-amd64 arch_bits=64 arch_manifest=amd64
      arch_openwrt=x86_64
      ;;
    aarch64)
      arch_deb=arm64 arch_triplet=aarch64-linux-gnu arch_openssl=debian-arm64 arch_qemu=qemu-aarch64-static
      arch_bits=64 arch_manifest=arm64
      arch_openwrt="aarch64_generic aarch64_cortex-a53 aarch64_cortex-a72 aarch64_cortex-a76"
      ;;
    armv7)
      arch_deb=armhf arch_triplet=arm-linux-gnueabihf arch_openssl=debian-armhf arch_qemu=qemu-arm-static
      arch_manifest=armv7
      arch_openwrt="arm_cortex-a7_neon-vfpv4 arm_cortex-a7_vfpv4 arm_cortex-a9_vfpv3-d16 arm_cortex-a9_neon"
      arch_openwrt="$arch_openwrt arm_cortex-a5_vfpv4 arm_cortex-a8_vfpv3 arm_cortex-a15_neon-vfpv4"
      ;;
    mipsel)
      arch_deb=mipsel arch_triplet=mipsel-linux-gnu arch_openssl=debian-mipsel arch_qemu=qemu-mipsel-static
      arch_manifest=mipsle arch_openwrt="mipsel_24kc mipsel_74kc"
      ;;
    mips)
      arch_triplet=mips-linux-gnu arch_openssl=debian-mips arch_qemu=qemu-mips-static
      arch_manifest=mips arch_openwrt=mips_24kc
      ;;
    *) return 1 ;;
  esac
}

# arch_names_deb DEB: the same for the processor Debian calls DEB (amd64, arm64, armhf, mipsel).
arch_names_deb() {
  local a
  for a in $arch_all; do
    arch_names "$a"
    if [ -n "$1" ] && [ "$arch_deb" = "$1" ]; then return 0; fi
  done
  return 1
}
