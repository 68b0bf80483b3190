"""The firmware's heap as the shell reports it: by default the device's own heap
manager over an arena of the device's size, with real free blocks to list; with
`--heap host` (and always in sanitizer builds) the host allocator."""

import os
import re
import subprocess

import pytest

from conftest import BUILD_DIR, FIRMWARE, free_port
from test_shell import boot, connect

DEVICE_HEAP = 2272712
HOST_ALLOCATOR_HEAP = 256 * 1024 * 1024


def sanitized_build():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        match = re.search(r"^ZENTARI_SANITIZE:STRING=(.*)$", f.read(), re.M)
    return bool(match and match.group(1).strip())


def figures(text):
    return {name: int(value) for name, value in re.findall(r"^([A-Za-z ]+): (\d+)%?\r$", text, re.M)}


@pytest.mark.parametrize("options, arena", [
    ([], not sanitized_build()),
    (["--heap", "host"], False),
])
def test_heap_figures_come_from_the_chosen_heap(make_device, options, arena):
    device = boot(make_device, *options)
    term, _ = connect(device)
    free = figures(term.run("free"))
    report = figures(term.run("heap"))
    listing = term.run("free_blocks")
    term.close()

    assert free["Total heap size"] == (DEVICE_HEAP if arena else HOST_ALLOCATOR_HEAP), free
    assert 0 < free["Free heap size"] < free["Total heap size"], free
    assert free["Minimum heap size"] <= free["Free heap size"], free
    assert report["Minimum heap size"] <= report["Free heap size"], report
    assert report["Maximum heap block"] <= report["Free heap size"], report
    if not arena:
        assert report["Free blocks"] == 0, report
        assert re.fullmatch(r"No free-block list; S \d+ free\r\n", listing), listing
        return
    # Real blocks of the arena: ascending, apart, whole blocks larger than a split
    # would leave, none past the heap.
    blocks = [(int(address, 16), int(size)) for address, size in re.findall(r"^A 0x([0-9a-f]+) S (\d+)\r$", listing, re.M)]
    assert blocks and len(blocks) == listing.count("\r\n"), listing
    assert report["Free blocks"] >= 1, report
    for (address, size), (next_address, _) in zip(blocks, blocks[1:]):
        assert address + size < next_address, listing
    for address, size in blocks:
        assert size % 8 == 0 and size > 16, listing
    assert blocks[-1][0] + blocks[-1][1] - blocks[0][0] <= DEVICE_HEAP, listing
    assert sum(size for _, size in blocks) <= free["Total heap size"], listing


def test_heap_option_is_checked(tmp_path):
    cases = [(["--heap", "stack"], "Usage:")]
    if sanitized_build():
        cases.append((["--heap", "arena"], "sanitizer builds keep the host allocator"))
    for options, message in cases:
        result = subprocess.run(
            [FIRMWARE, "--state-dir", str(tmp_path / "state"), "--http-port", str(free_port()),
             "--shell-port", str(free_port())] + options, capture_output=True, text=True, timeout=20)
        assert result.returncode == 2, (options, result.stderr)
        assert message in result.stderr, (options, result.stderr)
