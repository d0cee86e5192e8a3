# Sourced by `make sample` and `make app`: generates the two small sample machines, so both
# show the same ones. Needs the release tree's ombrel-sample-hdd, qemu-img and qemu-io.
#
#   sample_machines FOLDER    makes FOLDER/Parallels/Sample Linux/Sample Linux.pvs (a Linux
#                             guest with an expanding ".hdd" disk holding a little data) and
#                             FOLDER/VirtualPC/Sample Server.vpc7 (a ".vhdp" disk)
sample_machines() {
  local folder=$1
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local generator=$root/build/release/apps/import/sample-tools/ombrel-sample-hdd
  local machines=$root/apps/import/sample-tools/machines

  heading "Generating a Parallels machine (Linux guest, expanding disk)"
  local pvs_dir="$folder/Parallels/Sample Linux"
  mkdir -p "$pvs_dir"
  "$generator" --cylinders 40 "$pvs_dir/sample-linux.hdd"
  # The machines' texts are shared with the desktop application's tests.
  cp "$machines/Sample Linux.pvs" "$pvs_dir/Sample Linux.pvs"
  ls -l "$pvs_dir"

  heading "Generating a Virtual PC machine (a .vpc7 package, a .vhdp disk)"
  local vpc="$folder/VirtualPC/Sample Server.vpc7"
  local vhdp="$vpc/Sample Server Disk.vhdp"
  mkdir -p "$vhdp"
  qemu-img create -q -f vpc "$vhdp/BaseDrive.vhd" 32M
  qemu-io -f vpc -c 'write -P 0x5a 0 64k' -c 'write -P 0xa5 16M 128k' "$vhdp/BaseDrive.vhd" \
    | sed 's/^/  /'
  # The disk's location is the one its machine had on the original host; the reader finds
  # the package beside the configuration by its name.
  cp "$machines/Configuration.plist" "$vpc/Configuration.plist"
  ls -l "$vhdp"
}

heading() { printf '\n=== %s\n' "$*"; }
