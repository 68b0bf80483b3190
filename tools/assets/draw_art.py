#!/usr/bin/env python3
"""Draws our art for the card: every still image as a PNG, every animation as a
PNG row of frames with a ".sections" file (fps, colour format, named sections),
the Lottie progress bars, the sample themes and the sounds (synthesised). All of
it is made from simple shapes here; run again after changing a drawing and
commit what it writes under assets/."""

import json
import math
import os
import random
import re
import struct
import sys
import wave

from PIL import Image, ImageDraw

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "assets")
EXT = os.path.join(ROOT, "ext", "apps_assets")
BKP = os.path.join(ROOT, "bkp", "recovery", "resources")

WHITE, BLACK, CLEAR = (255, 255, 255, 255), (0, 0, 0, 255), (0, 0, 0, 0)
ORANGE, GREEN, RED, BLUE, GREY, YELLOW = ((255, 120, 20, 255), (60, 220, 90, 255), (240, 50, 50, 255),
                                          (60, 140, 255, 255), (120, 120, 120, 255), (255, 210, 40, 255))


def size_of(path):
    m = re.search(r"_(\d+)x(\d+)\.", os.path.basename(path))
    return int(m.group(1)), int(m.group(2))


def save(im, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    im.save(path, optimize=True)


# --- icons: each draws on a canvas of its own size with a colour -----------------

def icon_picture(kind, w, h, ink):
    im = Image.new("RGBA", (w, h), CLEAR)
    d = ImageDraw.Draw(im)
    r = min(w, h) - 1
    cx, cy = (w - 1) / 2, (h - 1) / 2
    if kind == "ble":
        x = w // 2
        d.line([(x, 0), (x, h - 1)], ink)
        d.line([(x, 0), (w - 2, h // 4), (1, 3 * h // 4)], ink)
        d.line([(x, h - 1), (w - 2, 3 * h // 4), (1, h // 4)], ink)
    elif kind == "wifi":
        for k in range(3):
            rr = r - k * (r // 3)
            d.arc([cx - rr, h - 1 - rr, cx + rr, h - 1 + rr], 225, 315, ink)
        d.point([(w // 2, h - 1)], ink)
    elif kind == "speaker":
        d.polygon([(0, h // 3), (w // 4, h // 3), (w // 2 - 1, 0), (w // 2 - 1, h - 1), (w // 4, h - 1 - h // 3),
                   (0, h - 1 - h // 3)], ink)
        # Sound waves to the right of the cone.
        d.line([(w // 2 + 1, h // 2 - 1), (w // 2 + 1, h - 1 - (h // 2 - 1))], ink)
        d.line([(w - 1, 1), (w - 1, h - 2)], ink)
    elif kind == "sun":
        d.ellipse([w // 4, h // 4, w - 1 - w // 4, h - 1 - h // 4], ink)
        for a in range(0, 360, 45):
            d.point([(cx + cx * math.cos(math.radians(a)), cy + cy * math.sin(math.radians(a)))], ink)
    elif kind == "clock":
        d.ellipse([0, 0, w - 1, h - 1], outline=ink)
        d.line([(cx, cy), (cx, 2)], ink)
        d.line([(cx, cy), (w - 3, cy)], ink)
    elif kind == "house":
        d.polygon([(cx, 0), (w - 1, h // 2), (0, h // 2)], ink)
        d.rectangle([1, h // 2, w - 2, h - 1], outline=ink)
    elif kind == "person":
        d.ellipse([w // 4, 0, w - 1 - w // 4, h // 2 - 1], ink)
        d.pieslice([0, h // 2, w - 1, h + h // 2], 180, 360, ink)
    elif kind == "chip":
        d.rectangle([2, 2, w - 3, h - 3], outline=ink)
        for k in range(2, w - 2, 2):
            d.point([(k, 0), (k, h - 1), (0, k), (w - 1, k)], ink)
    elif kind == "gear":
        d.ellipse([1, 1, w - 2, h - 2], outline=ink)
        d.ellipse([w // 3, h // 3, w - 1 - w // 3, h - 1 - h // 3], ink)
        for a in range(0, 360, 60):
            d.point([(cx + cx * math.cos(math.radians(a)), cy + cy * math.sin(math.radians(a)))], ink)
    elif kind == "bug":
        d.ellipse([w // 4, h // 4, w - 1 - w // 4, h - 1], ink)
        d.line([(0, h // 3), (w - 1, h // 3)], ink)
        d.line([(0, 2 * h // 3), (w - 1, 2 * h // 3)], ink)
        d.point([(w // 3, 0), (w - 1 - w // 3, 0)], ink)
    elif kind == "info":
        d.ellipse([0, 0, w - 1, h - 1], outline=ink)
        d.line([(cx, h // 2 - 1), (cx, h - 3)], ink)
        d.point([(cx, 2)], ink)
    elif kind == "play":
        d.polygon([(w // 4, 1), (w - 2, h // 2), (w // 4, h - 2)], ink)
    elif kind == "grid":
        for gx in range(0, w, max(2, w // 3)):
            for gy in range(0, h, max(2, h // 3)):
                d.rectangle([gx, gy, gx + max(1, w // 4) - 1, gy + max(1, h // 4) - 1], ink)
    elif kind == "hourglass":
        d.polygon([(0, 0), (w - 1, 0), (cx, cy)], ink)
        d.polygon([(0, h - 1), (w - 1, h - 1), (cx, cy)], ink)
    elif kind == "palette":
        d.ellipse([0, 0, w - 1, h - 1], ink)
        for k, col in enumerate((RED, GREEN, BLUE)):
            x = 1 + k * (w - 2) // 3
            d.point([(x + 1, h // 3)], col if ink != WHITE else CLEAR)
    elif kind == "smart_home":
        d.polygon([(cx, 0), (w - 1, h // 2), (0, h // 2)], ink)
        d.rectangle([1, h // 2, w - 2, h - 1], ink)
        d.point([(cx, 3 * h // 4)], CLEAR)
    elif kind == "tick":
        d.line([(0, h // 2), (w // 3, h - 1), (w - 1, 0)], ink)
    elif kind == "cross":
        d.line([(0, 0), (w - 1, h - 1)], ink)
        d.line([(0, h - 1), (w - 1, 0)], ink)
    elif kind == "pause":
        d.rectangle([0, 0, w // 3, h - 1], ink)
        d.rectangle([w - 1 - w // 3, 0, w - 1, h - 1], ink)
    elif kind == "calendar":
        d.rectangle([0, 2, w - 1, h - 1], outline=ink)
        d.rectangle([0, 2, w - 1, 4], ink)
        d.point([(3, 0), (3, 1), (w - 4, 0), (w - 4, 1)], ink)
        for gx in range(2, w - 2, 3):
            for gy in range(6, h - 1, 3):
                d.point([(gx, gy)], ink)
    elif kind == "battery":
        d.rectangle([2, 0, w - 3, 1], ink)
        d.rectangle([0, 2, w - 1, h - 1], outline=ink)
    elif kind == "bolt":
        d.polygon([(w - 1, 0), (0, h // 2 + 1), (w // 2, h // 2), (0, h - 1), (w - 1, h // 2 - 1),
                   (w // 2, h // 2)], ink)
    elif kind == "bar":
        d.rectangle([0, 0, w - 1, h - 3], ink)
        d.rectangle([0, h - 2, w - 1, h - 1], ink)
        d.point([(0, h - 3), (w - 1, h - 3)], ink)
    elif kind == "usb":
        d.line([(cx, 0), (cx, h - 1)], ink)
        d.line([(0, h // 3), (0, h // 2), (cx, 2 * h // 3)], ink)
        d.line([(w - 1, h // 4), (w - 1, h // 2 - 1), (cx, h // 2 + 1)], ink)
        d.ellipse([cx - 1.5, h - 3, cx + 1.5, h - 1], ink)
    elif kind == "indicator":
        d.rounded_rectangle([0, 0, w - 1, h - 1], radius=min(3, h // 2), outline=ink)
    else:
        raise ValueError(kind)
    return im


def status(kind, ink, mark=None):
    def draw(w, h):
        im = icon_picture(kind, w, h, ink)
        if mark == "dots":
            ImageDraw.Draw(im).point([(w - 1, h - 1), (w - 3, h - 1)], ink)
        elif mark == "slash":
            ImageDraw.Draw(im).line([(0, h - 1), (w - 1, 0)], ink)
        elif mark == "mute":
            # The cone alone with a cross where the waves were.
            d = ImageDraw.Draw(im)
            d.rectangle([w // 2, 0, w - 1, h - 1], CLEAR)
            d.line([(w // 2 + 1, h // 2 - 2), (w - 1, h // 2 + 2)], ink)
            d.line([(w // 2 + 1, h // 2 + 2), (w - 1, h // 2 - 2)], ink)
        elif mark == "cross":
            d = ImageDraw.Draw(im)
            d.rectangle([w - 4, h - 4, w - 1, h - 1], CLEAR)
            d.line([(w - 4, h - 4), (w - 1, h - 1)], ink)
            d.line([(w - 4, h - 1), (w - 1, h - 4)], ink)
        elif mark == "tick":
            d = ImageDraw.Draw(im)
            d.rectangle([w - 4, h - 4, w - 1, h - 1], CLEAR)
            d.line([(w - 4, h - 2), (w - 3, h - 1), (w - 1, h - 4)], ink)
        return im
    return draw


def header_picture(text_colour):
    def draw(w, h):
        im = Image.new("RGBA", (w, h), BLACK)
        d = ImageDraw.Draw(im)
        d.rectangle([0, h - 3, w - 1, h - 1], text_colour)
        for k in range(0, w - 4, 6):
            d.rectangle([2 + k, 3, 5 + k, 9], text_colour)
        return im
    return draw


def indicator(colour):
    def draw(w, h):
        im = Image.new("RGBA", (w, h), BLACK)
        d = ImageDraw.Draw(im)
        d.rounded_rectangle([0, 2, w - 1, h - 3], radius=4, outline=colour)
        d.rectangle([3, 5, w // 2, h - 6], colour)
        return im
    return draw


def active_indicator(flip):
    def draw(w, h):
        im = Image.new("RGBA", (w, h), CLEAR)
        d = ImageDraw.Draw(im)
        for k in range(0, w, 4):
            d.line([(k, h // 2), (k + 2, h // 2)], WHITE)
        d.polygon([(w - 1, h // 2), (w - 4, 0), (w - 4, h - 1)], WHITE)
        return im.transpose(Image.FLIP_LEFT_RIGHT) if flip else im
    return draw


WHITE_ICON = WHITE
IMAGES = {}


def add(path, drawer):
    IMAGES[path] = drawer


def icon(kind, ink=WHITE, mark=None):
    return status(kind, ink, mark)


add("shared/images/active_indicator_left_28x7", active_indicator(True))
add("shared/images/active_indicator_right_28x7", active_indicator(False))
add("shared/images/apps_menu_back_12x12", icon("grid"))
add("shared/images/info_back_11x11", icon("info"))
add("shared/images/info_front_8x8", icon("info", BLUE))
add("shared/images/setup_11x11", icon("gear"))
add("shared/images/start_11x11", icon("play"))
add("shared/images/start_8x8", icon("play", GREEN))
add("shared/images/setup_8x8", icon("gear", GREY))
add("clock/images/calendar_13x14", icon("calendar", ORANGE))
add("settings/images/settings_back_12x12", icon("gear"))
add("settings/images/settings_back_18x18", icon("gear"))
for name, kind, mark in (("ble", "ble", None), ("ble_connecting", "ble", "dots"),
                         ("ble_disconnected", "ble", "slash"), ("wifi", "wifi", None),
                         ("wifi_connecting", "wifi", "dots"), ("wifi_disconnected", "wifi", "slash"),
                         ("sound_on", "speaker", None), ("sound_off", "speaker", "mute")):
    add(f"status_bar/images/{name}_8x8", icon(kind, WHITE, mark))
add("status_bar/images/battery_8x18", icon("battery"))
add("status_bar/images/battery_charging_4x7", icon("bolt"))
add("status_bar/images/battery_error_2x9", icon("bar"))
add("status_bar/images/usb_8x12", icon("usb"))
add("tovi/images/header_tovi_41x16", header_picture(ORANGE))
add("tovi/images/header_custom_41x16", header_picture(BLUE))
add("tovi/images/indicator_tovi_41x16", indicator(ORANGE))
add("tovi/images/indicator_rest_41x16", indicator(GREEN))
add("tovi/images/hourglass_8x8", icon("hourglass", ORANGE))
add("tovi/images/hourglass_11x11", icon("hourglass"))
add("tovi/images/palette_8x8", icon("palette", YELLOW))
add("tovi/images/palette_11x11", icon("palette"))
add("tovi/images/smart_home_8x8", icon("smart_home", BLUE))
add("tovi/images/smart_home_11x11", icon("smart_home"))
add("tovi/images/tick_7x7", icon("tick", GREEN))
add("tovi/images/pause_5x5", icon("pause", WHITE))
SETTINGS_ICONS = {
    "ble_settings": [("ble_front", "ble", BLUE, None), ("ble_front_paired", "ble", BLUE, "dots"),
                     ("ble_front_checkmark", "ble", GREEN, "tick"), ("ble_front_gray", "ble", GREY, None),
                     ("ble_back", "ble", WHITE, None), ("ble_back_pairing", "ble", WHITE, "dots"),
                     ("ble_back_paired", "ble", WHITE, "tick")],
    "wifi_settings": [("wifi_front_ok", "wifi", GREEN, None), ("wifi_front_error", "wifi", RED, "cross"),
                      ("wifi_front_gray", "wifi", GREY, None), ("wifi_back_ok", "wifi", WHITE, "tick"),
                      ("wifi_back_error", "wifi", WHITE, "cross"), ("wifi_back", "wifi", WHITE, None)],
    "matter_settings": [("house_front", "house", BLUE, None), ("house_back", "house", WHITE, None)],
    "account_settings": [("account_front_ok", "person", GREEN, None), ("account_front_gray", "person", GREY, None),
                         ("account_back", "person", WHITE, None)],
    "sound_settings": [("speaker_front", "speaker", YELLOW, None), ("speaker_back_100", "speaker", WHITE, None)],
    "brightness_settings": [("sun_front", "sun", YELLOW, None), ("sun_back", "sun", WHITE, None)],
    "time_settings": [("clock_front", "clock", ORANGE, None), ("clock_back", "clock", WHITE, None)],
    "firmware_settings": [("microchip_front", "chip", GREEN, None), ("microchip_back", "chip", WHITE, None)],
    "system_settings": [("system_settings_front", "gear", GREY, None), ("system_settings_back", "gear", WHITE, None)],
    "debug_app_list": [("debug_front", "bug", RED, None), ("debug_back", "bug", WHITE, None)],
}
for app, items in SETTINGS_ICONS.items():
    for name, kind, ink, mark in items:
        size = "8x8" if "_front" in name else "11x11"
        add(f"{app}/images/{name}_{size}", icon(kind, ink, mark))


# --- animations: frame functions (index, count, w, h) -> RGB image ---------------

def blank(w, h):
    return Image.new("RGB", (w, h), (0, 0, 0))


def sweep(direction):
    def frame(i, n, w, h):
        im = blank(w, h)
        x = round(w * i / (n - 1))
        ImageDraw.Draw(im).rectangle([0, 0, x - 1, h - 1] if direction > 0 else [w - x, 0, w - 1, h - 1],
                                     (255, 255, 255))
        return im
    return frame


def oval(i, n, w, h):
    im = blank(w, h)
    k = i / (n - 1)
    ImageDraw.Draw(im).ellipse([w / 2 - k * w, h / 2 - k * h * 2, w / 2 + k * w, h / 2 + k * h * 2],
                               (255, 255, 255))
    return im


def flash(i, n, w, h):
    level = round(255 * (1 - abs(2 * i / (n - 1) - 1)))
    return Image.new("RGB", (w, h), (level, level, level))


def coloured_sweep(colour):
    def frame(i, n, w, h):
        im = blank(w, h)
        x = round(w * i / (n - 1))
        ImageDraw.Draw(im).rectangle([0, 0, x - 1, h - 1], colour[:3])
        return im
    return frame


def particles(colour, seed):
    rng = random.Random(seed)
    dots = [(rng.randrange(72), rng.randrange(16), rng.choice((1, 2))) for _ in range(24)]

    def frame(i, n, w, h):
        im = blank(w, h)
        d = ImageDraw.Draw(im)
        for x, y, speed in dots:
            d.point([((x + i * speed) % w, y % h)], colour[:3])
        return im
    return frame


def confetti(i, n, w, h):
    rng = random.Random(7)
    im = blank(w, h)
    d = ImageDraw.Draw(im)
    for _ in range(30):
        x, y0, col = rng.randrange(w), rng.randrange(-16, 0), rng.choice((RED, GREEN, BLUE, YELLOW, ORANGE))
        d.point([(x, y0 + i)], col[:3])
    return im


def wave_frame(colour):
    def frame(i, n, w, h):
        im = blank(w, h)
        d = ImageDraw.Draw(im)
        for x in range(w):
            y = h / 2 + (h / 3) * math.sin(2 * math.pi * (x / 24 + i / n))
            d.point([(x, round(y))], colour[:3])
        return im
    return frame


def spinner(i, n, w, h):
    im = blank(w, h)
    d = ImageDraw.Draw(im)
    for k in range(8):
        a = 2 * math.pi * k / 8
        level = 255 if k == i % 8 else 70
        d.point([((w - 1) / 2 + (w / 2 - 1.5) * math.cos(a), (h - 1) / 2 + (h / 2 - 1.5) * math.sin(a))],
                (level, level, level))
    return im


def logo(colour):
    def frame(i, n, w, h):
        im = blank(w, h)
        d = ImageDraw.Draw(im)
        grow = min(1.0, (i + 1) / (n * 0.6))
        d.rounded_rectangle([2, 2, 2 + (w - 5) * grow, h - 3], radius=4, outline=colour[:3])
        if i >= n * 0.6:
            d.rectangle([6, 6, w - 7, h - 7], colour[:3])
        return im
    return frame


def menu_frame(i, n, w, h):
    """Two items stacked; frames 0-1 item 0, 2-5 sliding down, 6-7 item 1, 8-11 back up."""
    positions = [0, 0, 4, 8, 12, 16, 16, 16, 12, 8, 4, 0]
    im = blank(w, h)
    d = ImageDraw.Draw(im)
    off = positions[i]
    for item, col in ((0, GREEN), (1, GREY)):
        top = item * 16 - off
        d.rounded_rectangle([1, top + 2, w - 2, top + 13], radius=3, outline=col[:3])
        d.polygon([(12, top + 4), (19, top + 7), (12, top + 11)], col[:3])
    return im


def arrow(i, n, w, h):
    im = blank(w, h)
    x = i % 3
    ImageDraw.Draw(im).polygon([(x, 0), (x + 3, h // 2), (x, h - 1)], (255, 255, 255))
    return im


def gear_spin(i, n, w, h):
    im = icon_picture("gear", w, h, WHITE).rotate(i * 15, resample=Image.NEAREST)
    return Image.alpha_composite(Image.new("RGBA", (w, h), BLACK), im).convert("RGB")


def power_on(colour):
    def frame(i, n, w, h):
        im = blank(w, h)
        r = (min(w, h) / 2 - 2) * (i + 1) / n
        ImageDraw.Draw(im).ellipse([w / 2 - r, h / 2 - r, w / 2 + r, h / 2 + r], outline=colour[:3])
        return im
    return frame


def turn_off(i, n, w, h):
    im = blank(w, h)
    k = 1 - i / (n - 1)
    ImageDraw.Draw(im).rectangle([w / 2 - k * w / 2, h / 2 - max(0.5, k * h / 2), w / 2 + k * w / 2,
                                  h / 2 + max(0.5, k * h / 2)], (255, 255, 255))
    return im


def overview(i, n, w, h):
    im = blank(w, h)
    d = ImageDraw.Draw(im)
    for k in range(4):
        col = ORANGE if k % 2 == 0 else GREEN
        d.rectangle([2 + k * 17, 5, 2 + k * 17 + (14 if k * 3 <= i else 4), 10], col[:3])
    return im


# path: (frames, fps, colour format, sections {name: (first, last)}, frame function)
ANIMS = {
    "desktop/animations/horizontal_mask_transition_72x16":
        (16, 30, "gray4", {"right_to_left": (0, 7), "left_to_right": (8, 15)},
         lambda i, n, w, h: sweep(-1)(i, 8, w, h) if i < 8 else sweep(1)(i - 8, 8, w, h)),
    "settings/animations/settings_front_13x13": (12, 12, "rgb888", {}, gear_spin),
    "shared/animations/spinner_back_16x16": (8, 10, "gray4", {}, spinner),
    "shared/animations/spinner_front_8x8": (8, 10, "rgb888", {}, spinner),
    "shared/animations/start_menu_31x16":
        (12, 20, "rgb888", {"item-0": (0, 1), "transition-0-to-1": (2, 5), "item-1": (6, 7),
                            "transition-1-to-0": (8, 11)}, menu_frame),
    "shared/animations/transition_select_72x16": (10, 30, "gray4", {}, sweep(1)),
    "shared/animations/wave_invitation_72x16": (24, 20, "rgb888", {}, wave_frame(BLUE)),
    "soft_off/animations/turn_off_72x16": (10, 20, "rgb888", {}, turn_off),
    "tovi/animations/finished_confetti_72x16": (24, 15, "rgb888", {}, confetti),
    "tovi/animations/indicator_tovi_72x16": (24, 12, "rgb888", {}, wave_frame(ORANGE)),
    "tovi/animations/indicator_tovi_transition_72x16": (8, 20, "rgb888", {}, coloured_sweep(ORANGE)),
    "tovi/animations/overview_72x16": (12, 12, "rgb888", {}, overview),
    "tovi/animations/particles_rest_41x16": (16, 12, "rgb888", {}, particles(GREEN, 3)),
    "tovi/animations/particles_tovi_41x16": (16, 12, "rgb888", {}, particles(ORANGE, 4)),
    "tovi/animations/start_logo_custom_41x16": (12, 15, "rgb888", {}, logo(BLUE)),
    "tovi/animations/start_logo_tovi_41x16": (12, 15, "rgb888", {}, logo(ORANGE)),
    "tovi/animations/tovi_ending_72x16": (12, 12, "rgb888", {}, turn_off),
    "tovi/animations/transition_done_rest_72x16": (12, 24, "gray4", {}, oval),
    "tovi/animations/transition_done_tovi_72x16": (12, 24, "gray4", {}, oval),
    "tovi/animations/transition_flash_72x16": (8, 30, "gray4", {}, flash),
    "tovi/animations/transition_oval_72x16": (10, 30, "gray4", {}, oval),
    "tovi/animations/transition_pause_72x16": (8, 30, "gray4", {}, flash),
    "tovi/animations/transition_select_green_72x16": (10, 30, "rgb888", {}, coloured_sweep(GREEN)),
    "tovi/animations/transition_select_red_72x16": (10, 30, "rgb888", {}, coloured_sweep(RED)),
    "tovi/animations/transition_skip_72x16": (10, 30, "gray4", {}, sweep(-1)),
    "tovi/animations/arrow_right_7x7": (6, 8, "rgb888", {}, arrow),
}
RECOVERY_ANIMS = {
    "power_on/animations/front_power_on_72x16": (16, 15, "rgb888", {"loop": (8, 15)}, power_on(ORANGE)),
    "power_on/animations/back_power_on_148x80": (16, 15, "gray4", {"loop": (8, 15)}, power_on(WHITE)),
}


def write_anim(base, plan):
    count, fps, colour, sections, frame = plan
    w, h = size_of(base + ".x")
    strip = Image.new("RGB", (w * count, h))
    for i in range(count):
        strip.paste(frame(i, count, w, h), (i * w, 0))
    save(strip, base + ".png")
    with open(base + ".sections", "w") as f:
        json.dump({"fps": fps, "color": colour,
                   "sections": [{"name": k, "first": a, "last": b} for k, (a, b) in sections.items()]},
                  f, indent=1)
        f.write("\n")


# --- Lottie progress bars: a bar whose position the owner moves through slots -----

def lottie(colour):
    r, g, b = (c / 255 for c in colour[:3])
    return {
        "v": "5.7.0", "fr": 30, "ip": 0, "op": 60, "w": 41, "h": 16, "nm": "progress",
        "slots": {"hor_offset": {"p": {"a": 0, "k": 0}}, "ver_offset": {"p": {"a": 0, "k": 0}}},
        "layers": [{
            "ty": 4, "nm": "bar", "ip": 0, "op": 60, "st": 0,
            "ks": {"o": {"a": 0, "k": 100}, "r": {"a": 0, "k": 0}, "s": {"a": 0, "k": [100, 100]},
                   "a": {"a": 0, "k": [0, 0]},
                   "p": {"s": True, "x": {"a": 0, "k": 0, "sid": "hor_offset"},
                         "y": {"a": 0, "k": 0, "sid": "ver_offset"}}},
            "shapes": [{"ty": "gr", "it": [
                {"ty": "rc", "p": {"a": 0, "k": [20.5, 8]}, "r": {"a": 0, "k": 3},
                 "s": {"a": 1, "k": [{"t": 0, "s": [4, 10], "o": {"x": [0.3], "y": [0]},
                                      "i": {"x": [0.7], "y": [1]}}, {"t": 60, "s": [39, 10]}]}},
                {"ty": "fl", "c": {"a": 0, "k": [r, g, b, 1]}, "o": {"a": 0, "k": 100}},
                {"ty": "tr", "p": {"a": 0, "k": [0, 0]}, "a": {"a": 0, "k": [0, 0]},
                 "s": {"a": 0, "k": [100, 100]}, "r": {"a": 0, "k": 0}, "o": {"a": 0, "k": 100}}]}],
        }],
    }


# --- sounds ------------------------------------------------------------------------

RATE = 44100


def tone(notes, volume=0.35):
    """notes: (frequency Hz, seconds); each note has a short attack and a decay so
    that nothing clicks."""
    samples = []
    for freq, seconds in notes:
        n = int(RATE * seconds)
        for i in range(n):
            env = min(1.0, i / (RATE * 0.004)) * math.exp(-4.0 * i / n)
            samples.append(int(32767 * volume * env * math.sin(2 * math.pi * freq * i / RATE)) if freq else 0)
    return samples


SOUNDS = {
    "shared/sounds/volume_change": tone([(880, 0.08)]),
    "tovi/sounds/countdown_tick": tone([(1320, 0.05)]),
    "tovi/sounds/countdown_finish": tone([(660, 0.12), (0, 0.03), (990, 0.25)]),
    "tovi/sounds/session_completed": tone([(523, 0.12), (659, 0.12), (784, 0.12), (1047, 0.35)]),
}


def write_wav(path, samples):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack(f"<{len(samples)}h", *samples))


def main():
    for path, drawer in IMAGES.items():
        save(drawer(*size_of(path + ".x")), os.path.join(EXT, path + ".png"))
    for path, plan in ANIMS.items():
        write_anim(os.path.join(EXT, path), plan)
    for path, plan in RECOVERY_ANIMS.items():
        write_anim(os.path.join(BKP, path), plan)
    for name, colour in (("progress_tovi_41x16", ORANGE), ("progress_rest_41x16", GREEN)):
        path = os.path.join(EXT, "tovi", "lottie", name + ".json")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump(lottie(colour), f, separators=(",", ":"))
            f.write("\n")
    # Sample themes: one animated background, one still picture.
    themes = os.path.join(EXT, "tovi", "themes")
    write_anim(os.path.join(themes, "waves", "background_72x16"), (24, 12, "rgb888", {}, wave_frame(GREEN)))
    im = Image.new("RGBA", (72, 16), BLACK)
    d = ImageDraw.Draw(im)
    for x in range(0, 72, 8):
        d.rectangle([x, 0, x + 3, 15], (30, 30, 90, 255))
    save(im, os.path.join(themes, "stripes", "background_72x16.png"))
    for name, bg, order in (("waves", "background_72x16.anim", 1), ("stripes", "background_72x16.png", 2)):
        with open(os.path.join(themes, name, "theme.json"), "w") as f:
            json.dump({"order": order, "bg_path": f"/ext/apps_assets/tovi/themes/{name}/{bg}"}, f, indent=1)
            f.write("\n")
    for path, samples in SOUNDS.items():
        write_wav(os.path.join(EXT, path + ".wav"), samples)


if __name__ == "__main__":
    sys.exit(main())
