#!/usr/bin/env python3
"""Text, data and bss of every portable module of a device build, read from its
static libraries with the target's `size`, largest first, with the total and the
static RAM (data + bss) as a share of what the device leaves beside its heap."""

import argparse
import os
import subprocess
import sys

# The device's main controller: 2514 KiB of SRAM, of which the heap manager's
# arena takes 2,272,712 bytes; static data and the interrupt stack share the rest.
DEVICE_SRAM_BYTES = 2514 * 1024
DEVICE_HEAP_BYTES = 2_272_712
STATIC_RAM_BUDGET = DEVICE_SRAM_BYTES - DEVICE_HEAP_BYTES


def library_sizes(size_tool, path):
    """Sums of text, data and bss over the members of one static library."""
    out = subprocess.run([size_tool, path], check=True, capture_output=True, text=True).stdout
    text = data = bss = 0
    for line in out.splitlines()[1:]:
        fields = line.split()
        if len(fields) >= 3 and fields[0].isdigit():
            text += int(fields[0])
            data += int(fields[1])
            bss += int(fields[2])
    return text, data, bss


def find_libraries(build_dir):
    for root, _, files in os.walk(build_dir):
        if "CMakeFiles" in root or "third_party" in root:
            continue
        for name in files:
            if name.startswith("lib") and name.endswith(".a"):
                yield name[3:-2], os.path.join(root, name)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--size", default="arm-none-eabi-size")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--output", help="also write the report to this file")
    args = parser.parse_args()

    rows = [(name, *library_sizes(args.size, path)) for name, path in find_libraries(args.build_dir)]
    if not rows:
        sys.exit(f"no static libraries under {args.build_dir}: build the device target first")
    rows.sort(key=lambda row: (-(row[1] + row[2]), row[0]))

    lines = [f"{'module':<28} {'text':>9} {'data':>7} {'bss':>8} {'flash':>9}"]
    for name, text, data, bss in rows:
        lines.append(f"{name:<28} {text:>9} {data:>7} {bss:>8} {text + data:>9}")
    total_text = sum(r[1] for r in rows)
    total_data = sum(r[2] for r in rows)
    total_bss = sum(r[3] for r in rows)
    lines.append(f"{'total':<28} {total_text:>9} {total_data:>7} {total_bss:>8} {total_text + total_data:>9}")
    static_ram = total_data + total_bss
    lines.append(f"static RAM (data + bss): {static_ram} bytes, {100.0 * static_ram / STATIC_RAM_BUDGET:.1f} % of "
                 f"the {STATIC_RAM_BUDGET} bytes beside the {DEVICE_HEAP_BYTES}-byte heap")
    report = "\n".join(lines) + "\n"
    sys.stdout.write(report)
    if args.output:
        with open(args.output, "w") as f:
            f.write(report)


if __name__ == "__main__":
    main()
