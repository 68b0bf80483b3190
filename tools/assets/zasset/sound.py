"""Sounds (".snd"): raw signed 16-bit little-endian samples, one channel, 44,100 per
second, no header."""

import wave

from . import AssetError

RATE = 44100


def from_wav(path):
    with wave.open(str(path), "rb") as w:
        if (w.getnchannels(), w.getsampwidth(), w.getframerate()) != (1, 2, RATE):
            raise AssetError(f"{path}: need 16-bit mono {RATE} Hz, got {w.getsampwidth() * 8}-bit "
                             f"{w.getnchannels()} channels {w.getframerate()} Hz")
        data = w.readframes(w.getnframes())
    if not data:
        raise AssetError(f"{path}: no samples")
    return data
