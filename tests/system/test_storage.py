"""The simulated SD card as the storage service mounts it, seen from outside: the
log, the card directories in the state directory and the board's sd_* commands."""

import os

import pytest

CARD_BYTES = 8 << 30
BACKUP_BYTES = 256 << 20
CLUSTER = 4096


def lay_out_card(state_dir, files=None, partitions=None):
    sd = os.path.join(state_dir, "sd")
    for volume in ("bkp", "ext"):
        os.makedirs(os.path.join(sd, volume), exist_ok=True)
    for path, data in (files or {}).items():
        full = os.path.join(sd, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    if partitions is not None:
        with open(os.path.join(sd, "partitions"), "w") as f:
            f.write(f"{partitions}\n")


def test_both_volumes_mount_with_partition_sizes(make_device):
    dev = make_device(simulator=False)
    lay_out_card(dev.state_dir, {"ext/apps_assets/a.bin": b"x" * 10000})
    dev.start()
    log = dev.wait_for_log("Startup complete")
    assert "mount failed" not in log and "Backup check failed" not in log
    board = dev.board()
    try:
        ext = board.call("sd_capacity", volume="ext", bytes=0)
        assert ext["total"] == CARD_BYTES - BACKUP_BYTES
        # Counted at mount in whole clusters: at least the folder and the file's three
        # (services may have added their own folders since).
        assert ext["used"] >= 4 * CLUSTER and ext["used"] % CLUSTER == 0
        assert board.call("sd_capacity", volume="bkp", bytes=0)["total"] == BACKUP_BYTES
    finally:
        board.close()


def test_card_without_file_systems_mounts_nothing(make_device):
    dev = make_device(simulator=False)
    dev.start()
    log = dev.wait_for_log("Startup complete")
    assert "Backup mount failed: file/dir not exist" in log
    assert os.path.isdir(os.path.join(dev.state_dir, "sd"))


def test_old_partition_table_with_a_big_backup_partition_is_refused(make_device):
    dev = make_device(simulator=False)
    lay_out_card(dev.state_dir, partitions=600 << 20)
    dev.start()
    log = dev.wait_for_log("Startup complete")
    assert "Backup partition is too big, probably old partition table, size: 600MiB" in log
    assert "External mount failed" not in log


@pytest.mark.parametrize("request_fields, error", [
    ({"cmd": "sd_capacity", "volume": "int", "bytes": 1}, "unknown volume"),
    ({"cmd": "sd_capacity", "volume": "ext"}, "need \"volume\" (bkp or ext) and \"bytes\""),
    ({"cmd": "sd_fault", "action": "melt", "step": 1}, "action is fail, kill or none"),
    ({"cmd": "sd_fault", "action": "kill", "step": 0}, "need \"step\" >= 1"),
])
def test_card_controls_refuse_bad_requests(make_device, request_fields, error):
    dev = make_device(simulator=False)
    lay_out_card(dev.state_dir)
    dev.start()
    dev.wait_for_log("Startup complete")
    board = dev.board()
    try:
        fields = dict(request_fields)
        assert board.call(fields.pop("cmd"), **fields) == {"error": error}
        # A disarmed fault hook reports the steps counted so far.
        assert board.call("sd_fault", action="none")["ok"] is True
    finally:
        board.close()
