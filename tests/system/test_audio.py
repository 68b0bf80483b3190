"""Sound through the running firmware: a ".snd" file played with the shell's
"audio" command reaches the simulated loudspeaker, whose output the board writes
to speaker.wav in the state directory."""

import os
import struct
import wave

from conftest import wait_for
from test_shell import PROMPT, Terminal

FADE_IN_SAMPLES = 45


def write_card_file(state_dir, path, data):
    full = os.path.join(state_dir, "sd", path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)


def test_audio_start_plays_the_file_to_its_last_sample(make_device):
    dev = make_device(simulator=False)
    os.makedirs(os.path.join(dev.state_dir, "sd", "bkp"), exist_ok=True)
    # Not a whole number of half-buffers, so the end falls inside one.
    samples = [((i * 7919) % 40000) - 20000 or 1 for i in range(7000)]
    write_card_file(dev.state_dir, "ext/sounds/test.snd", struct.pack(f"<{len(samples)}h", *samples))
    dev.start()
    dev.wait_for_log("Startup complete")

    term = Terminal(dev.shell_port)
    term.read_until(PROMPT)
    assert term.run("audio start /ext/sounds/missing.snd") == "File /ext/sounds/missing.snd does not exist\r\n"
    assert term.run("audio start /ext/sounds/test.snd") == ""

    board = dev.board()
    try:
        def finished():
            state = board.call("speaker")
            return state if state["samples_sent"] >= len(samples) and not state["playing"] else None
        state = wait_for(finished, timeout=10)
        assert state, board.call("speaker")
        assert state["samples_sent_unpowered"] == 0
        # The command let go of the output: the amplifier is off once the sound ended.
        assert wait_for(lambda: not board.call("speaker")["amplifier"], timeout=5)
    finally:
        board.close()

    with wave.open(os.path.join(dev.state_dir, "speaker.wav"), "rb") as wav:
        assert (wav.getnchannels(), wav.getsampwidth(), wav.getframerate()) == (1, 2, 44100)
        frames = wav.readframes(wav.getnframes())
    heard = list(struct.unpack(f"<{len(frames) // 2}h", frames))
    assert len(heard) >= len(samples)
    assert heard[FADE_IN_SAMPLES:len(samples)] == samples[FADE_IN_SAMPLES:]
    assert all(abs(h) <= abs(s) for h, s in zip(heard[:FADE_IN_SAMPLES], samples))
    assert heard[0] == 0
    assert not any(heard[len(samples):])
