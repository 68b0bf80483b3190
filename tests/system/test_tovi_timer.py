"""The device's real-time clock as the focus timer counts against it, driven
through the board's control socket: reading, setting and jumping it, refusing
bad input, and keeping the setting across a restart."""

import time


DAY_MS = 24 * 3600 * 1000


def rtc(board, **fields):
    reply = board.call("rtc", **fields)
    assert reply.get("error") != "unknown command", "the board socket lost its real-time clock"
    return reply


def test_clock_is_set_jumped_and_kept_across_a_restart(make_device):
    dev = make_device(simulator=False).start()
    dev.wait_for_log("Startup complete")
    board = dev.board()
    try:
        now = rtc(board)
        assert abs(now["timestamp_ms"] - time.time() * 1000) < 60_000
        assert now["offset_ms"] == 0

        target = 1_700_000_000_000
        reply = rtc(board, set_ms=target)
        assert abs(reply["timestamp_ms"] - target) < 5_000
        # Back an hour, then forward 60 days: beyond 32-bit milliseconds.
        reply = rtc(board, jump_ms=-3_600_000)
        assert abs(reply["timestamp_ms"] - (target - 3_600_000)) < 5_000
        reply = rtc(board, jump_ms=60 * DAY_MS)
        expected = target - 3_600_000 + 60 * DAY_MS
        assert abs(reply["timestamp_ms"] - expected) < 5_000

        for bad in ({"set_ms": "5"}, {"jump_ms": 1.5}, {"set_ms": 1e300}, {"set_ms": 1, "jump_ms": 1}):
            reply = board.call("rtc", **bad)
            assert "error" in reply, bad
        assert abs(rtc(board)["timestamp_ms"] - expected) < 5_000
    finally:
        board.close()

    dev.stop()
    dev.start()
    dev.wait_for_log("Startup complete")
    board = dev.board()
    try:
        assert abs(rtc(board)["timestamp_ms"] - expected) < 60_000
    finally:
        board.close()
