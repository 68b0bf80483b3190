"""Keys, mode switch and encoder, the status lights and the co-processor's key
store, seen from outside: the simulator's control socket presses keys and reads
the lights, the device's shell asks for certificates and signatures, and openssl
checks what comes back."""

import os
import re
import subprocess
import time

from test_shell import PROMPT, Terminal

ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
EVENT = re.compile(r"\[Input\] (InputKey\w+) (InputType\w+) #(\d+)")


def boot(make_device, *extra):
    dev = make_device(extra_args=list(extra)).start()
    dev.wait_for_log("Startup complete", timeout=15)
    dev.wait_for_log("Link up", timeout=15)
    return dev


def events(dev, start=0):
    return [(key, kind, int(seq)) for key, kind, seq in EVENT.findall(ANSI.sub("", dev.log()[start:]))]


def wait_events(dev, count, start=0, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        seen = events(dev, start)
        if len(seen) >= count:
            return seen
        time.sleep(0.05)
    raise AssertionError(f"{count} input events not in the log: {events(dev, start)}")


def shell(dev):
    term = Terminal(dev.shell_port)
    term.read_until(PROMPT)
    return term


def test_keys_switch_and_encoder_reach_the_input_events(make_device):
    dev = boot(make_device, "--log-level", "debug")
    coproc = dev.coproc()
    # The simulator reports the switch as soon as the channel is announced.
    first = wait_events(dev, 3)
    assert [e[:2] for e in first[:3]] == [("InputKeyTovi", "InputTypePress"), ("InputKeyTovi", "InputTypeShort"),
                                          ("InputKeyTovi", "InputTypeRelease")]
    start = len(dev.log())

    assert coproc.call("key", key="ok", type="press")["sent"]
    time.sleep(0.6)  # well past the long-press time, short of a fourth repeat
    assert coproc.call("key", key="ok", type="release")["sent"]
    assert coproc.call("key", key="back", type="click")["sent"]
    assert coproc.call("switch", position="apps")["sent"]
    assert coproc.call("encoder", step=-3)["sent"]
    assert coproc.call("encoder", step=2)["sent"]
    seen = wait_events(dev, 3 + 3 + 3 + 3 + 3, start)

    ok = [e for e in seen if e[0] == "InputKeyOk"]
    kinds = [e[1] for e in ok]
    assert kinds[0] == "InputTypePress" and kinds[1] == "InputTypeLong" and kinds[-1] == "InputTypeRelease"
    assert "InputTypeShort" not in kinds and 1 <= kinds.count("InputTypeRepeat") <= 3
    assert len({e[2] for e in ok}) == 1  # one press, one sequence number
    for key in ("InputKeyBack", "InputKeyApps", "InputKeyDown", "InputKeyUp"):
        assert [e[1] for e in seen if e[0] == key] == ["InputTypePress", "InputTypeShort", "InputTypeRelease"], key
    numbers = [e[2] for e in seen if e[1] == "InputTypePress"]
    assert numbers == sorted(numbers) and len(set(numbers)) == len(numbers)

    # A button the device does not have is refused, and the device lives on.
    coproc.call("frame", channel=0, data="00000300")
    coproc.call("frame", channel=0, data="000000")
    dev.wait_for_log("Dropped unknown button 3", start=start)
    dev.wait_for_log("Dropped a message of 3 bytes", start=start)
    assert dev.process.poll() is None
    coproc.close()


def test_input_dump_shows_pressed_and_injected_keys(make_device):
    dev = boot(make_device)
    dump = shell(dev)
    dump.send("input dump\r")
    dump.read_until("Press CTRL+C to stop\r\n")
    coproc = dev.coproc()
    coproc.call("key", key="start", type="click")
    dump.read_until("key: InputKeyStart type: InputTypePress\r\n"
                    "key: InputKeyStart type: InputTypeShort\r\n"
                    "key: InputKeyStart type: InputTypeRelease\r\n")
    other = shell(dev)
    assert other.run("input send InputKeyOk InputTypeLong") == ""
    assert other.run("input send InputKeyNope InputTypeLong").startswith("Usage: input <command>\r\nCommands:\r\n")
    dump.read_until("key: InputKeyOk type: InputTypeLong\r\n")
    dump.send(b"\x03")
    dump.read_until(PROMPT)
    coproc.close()
    dump.close()
    other.close()


def test_identity_data_arrives_once(make_device):
    dev = boot(make_device, "--log-level", "debug")
    log = dev.wait_for_log("Data ready")
    assert "Waiting for data..." in log
    assert log.count("Data ready") == 1
    assert "Dropped a record" not in log


def test_status_lights_command_reaches_the_lights(make_device):
    dev = boot(make_device)
    term = shell(dev)
    assert term.run("status_lights 255 0 0") == ""
    coproc = dev.coproc()
    lights = coproc.call("status_lights")
    assert lights["history"][-1] == "00010000ffff"
    assert lights["lights"]["red"] == 255 and lights["lights"]["preset"] == 1
    assert term.run("status_lights 256 0 0") == "Usage:\r\nstatus_lights <0-255> <0-255> <0-255>\r\n"
    assert term.run("status_lights 1 2") .startswith("Usage:")
    assert coproc.call("status_lights")["lights"]["commands"] == lights["lights"]["commands"]
    coproc.close()
    term.close()


def hex_field(output, label):
    match = re.search(label + r": ([0-9a-f]+)", output)
    assert match, output
    return bytes.fromhex(match.group(1))


def openssl(*args, **kwargs):
    return subprocess.run(["openssl", *args], capture_output=True, text=True, **kwargs)


def test_device_signs_with_the_co_processor_key(make_device, tmp_path):
    dev = boot(make_device)
    term = shell(dev)
    work = tmp_path / "pki"
    work.mkdir()
    for name in ("device", "intermediate"):
        der = hex_field(term.run(f"tls_crypto_test cert {name}"), "certificate")
        (work / f"{name}.der").write_bytes(der)
        assert openssl("x509", "-inform", "DER", "-in", str(work / f"{name}.der"),
                       "-out", str(work / f"{name}.pem")).returncode == 0
    message = "hello from the zentari system test"
    signature = hex_field(term.run(f"tls_crypto_test sign {message}"), "signature")
    (work / "msg.bin").write_bytes(message.encode())
    (work / "sig.der").write_bytes(signature)
    assert openssl("x509", "-in", str(work / "device.pem"), "-pubkey", "-noout",
                   "-out", str(work / "device_pub.pem")).returncode == 0
    verified = openssl("dgst", "-sha256", "-verify", str(work / "device_pub.pem"), "-signature",
                       str(work / "sig.der"), str(work / "msg.bin"))
    assert verified.stdout.strip() == "Verified OK", verified.stdout + verified.stderr
    (work / "msg.bin").write_bytes(message.encode() + b"!")
    assert openssl("dgst", "-sha256", "-verify", str(work / "device_pub.pem"), "-signature",
                   str(work / "sig.der"), str(work / "msg.bin")).returncode != 0

    root = os.path.join(dev.state_dir, "coproc_keys", "root.pem")
    chain = openssl("verify", "-CAfile", root, "-untrusted", str(work / "intermediate.pem"), str(work / "device.pem"))
    assert chain.returncode == 0 and chain.stdout.strip().endswith("OK"), chain.stdout + chain.stderr
    assert "PRIVATE" not in dev.log()

    # The stress loop signs until Ctrl+C without a single failure.
    coproc = dev.coproc()
    before = coproc.call("keystore")["keystore"]["signatures"]
    term.send("tls_crypto_test\r")
    deadline = time.monotonic() + 10
    while coproc.call("keystore")["keystore"]["signatures"] - before <= 10:
        assert time.monotonic() < deadline, "the stress loop did not sign ten times"
        time.sleep(0.05)
    term.send(b"\x03")
    out = term.read_until(PROMPT).decode("utf-8", "replace")
    assert "Failed to sign data" not in out

    # A silent key store fails the request after its deadline, and the service
    # serves again once the co-processor answers.
    coproc.call("keystore", mode="silent")
    started = time.monotonic()
    assert "Failed to sign data" in term.run("tls_crypto_test sign abc", timeout=10)
    assert time.monotonic() - started < 5
    coproc.call("keystore", mode="long")
    assert "Failed to sign data" in term.run("tls_crypto_test sign abc")
    coproc.call("keystore", mode="normal")
    assert hex_field(term.run("tls_crypto_test sign abc"), "signature")
    coproc.close()
    term.close()
