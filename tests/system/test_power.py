"""The power service against the simulated charger and cell, driven through the
board's control socket: removing and inserting the cell, unplugging USB and
draining the cell quickly, seen in the firmware's log."""

import time



def boot_with_power(make_device):
    dev = make_device(extra_args=["--log-level", "debug"], simulator=False)
    dev.start()
    log = dev.wait_for_log("Startup complete")
    assert "[Power]" in log, "the power service did not start"
    dev.wait_for_log("Running event loop")
    return dev


def wait_in_order(dev, texts, timeout):
    """Waits until every text has appeared, each after the one before it."""
    position = 0
    for text in texts:
        deadline = time.monotonic() + timeout
        while True:
            log = dev.log()
            found = log.find(text, position)
            if found >= 0:
                position = found + len(text)
                break
            assert dev.process.poll() is None, f"firmware ended waiting for {text!r}:\n{log[-3000:]}"
            assert time.monotonic() < deadline, f"{text!r} not after offset {position}:\n{log[-3000:]}"
            time.sleep(0.1)
    return position


def test_unplugged_cell_drains_through_low_to_critical(make_device):
    dev = boot_with_power(make_device)
    board = dev.board()
    try:
        assert "error" in board.call("battery", charge=150)
        assert "error" in board.call("usb", plugged="no")

        # A fresh cell's charge is taken as read, so a nearly empty one starts low.
        reply = board.call("battery", present=False, charge=6)
        assert reply["ok"] and reply["present"] is False
        start = wait_in_order(dev, ["Battery is not present"], timeout=10)
        board.call("battery", present=True)
        wait_in_order(dev, ["Battery is ready"], timeout=10)

        board.call("battery", load_ma=1000, capacity_mah=200, speed=20)
        reply = board.call("usb", plugged=False)
        assert reply["ok"] and reply["plugged"] is False
        wait_in_order(dev, ["Charger Interrupt flags", "\tVbus present"], timeout=10)
        # The filtered charge falls a twentieth of the way per one-second update.
        position = wait_in_order(dev, [
            "Battery state transition: Normal -> Low",
            "Battery state transition: Low -> Critical",
        ], timeout=90)
        assert position > start
        state = board.call("battery")
        assert state["charge"] < 1 and state["current_ma"] == -1000
    finally:
        board.close()


def test_usb_comes_back_and_charging_restores_normal(make_device):
    dev = boot_with_power(make_device)
    board = dev.board()
    try:
        board.call("battery", present=False, charge=0)
        wait_in_order(dev, ["Battery is not present"], timeout=10)
        board.call("battery", present=True)
        board.call("usb", plugged=False)
        wait_in_order(dev, ["Battery state transition: Normal -> Critical"], timeout=20)
        board.call("usb", plugged=True)
        wait_in_order(dev, ["Battery state transition: Critical -> Normal"], timeout=20)
        state = board.call("battery")
        assert state["current_ma"] > 0 and state["charge_status"] in (1, 2, 3)
    finally:
        board.close()
