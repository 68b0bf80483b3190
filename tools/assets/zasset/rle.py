"""Run-length code of the frame animations and the screen stream: a control byte
with bit 7 set starts a literal of (control & 0x7F) blocks; clear, one block
repeated (control & 0x7F) times."""

from . import AssetError

MAX_RUN = 127
# Two equal blocks cost as much as a repeat packet (1 + block) only when the block
# is a single byte, so repeats start at three blocks for every block size.
MIN_REPEAT = 3


def encode(data: bytes, block: int) -> bytes:
    if block <= 0 or len(data) % block:
        raise AssetError(f"{len(data)} bytes are not whole blocks of {block}")
    blocks = [data[i:i + block] for i in range(0, len(data), block)]
    out = bytearray()
    literal = []

    def flush_literal():
        while literal:
            chunk = literal[:MAX_RUN]
            del literal[:MAX_RUN]
            out.append(0x80 | len(chunk))
            for b in chunk:
                out.extend(b)

    i = 0
    while i < len(blocks):
        run = 1
        while i + run < len(blocks) and run < MAX_RUN and blocks[i + run] == blocks[i]:
            run += 1
        if run >= MIN_REPEAT:
            flush_literal()
            out.append(run)
            out += blocks[i]
        else:
            literal.extend(blocks[i:i + run])
        i += run
    flush_literal()
    return bytes(out)


def decode(data: bytes, block: int, size: int) -> bytes:
    """Decodes exactly size bytes; a stream that overruns, stops early or leaves a
    packet short is refused, as the device refuses it."""
    out = bytearray()
    i = 0
    while i < len(data):
        control = data[i]
        i += 1
        count = control & 0x7F
        if control & 0x80:
            need = count * block
            if i + need > len(data):
                raise AssetError("literal run past the end of the stream")
            chunk = data[i:i + need]
            i += need
        else:
            if i + block > len(data):
                raise AssetError("repeat run past the end of the stream")
            chunk = data[i:i + block] * count
            i += block
        if len(out) + len(chunk) > size:
            raise AssetError(f"run-length stream overruns the {size}-byte frame")
        out += chunk
    if len(out) != size:
        raise AssetError(f"run-length stream decodes to {len(out)} bytes, not {size}")
    return bytes(out)
