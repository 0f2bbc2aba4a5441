#!/usr/bin/python3
"""A Wayland window that keeps a desktop's picture changing, for screen-cast tests and benchmarks:
the whole window's colour shifts every frame, a square sweeps across it and a frame counter counts
up. --still draws it once and leaves it unchanged. Pure wl_shm drawing (GTK 3 with cairo), no GPU.
Run with Debian's /usr/bin/python3 (python3-gi, gir1.2-gtk-3.0, python3-gi-cairo)."""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

still = "--still" in sys.argv
frame = 0


def draw(widget, cr):
    w, h = widget.get_allocated_width(), widget.get_allocated_height()
    shade = (frame % 120) / 120.0
    cr.set_source_rgb(0.1 + 0.3 * shade, 0.15, 0.35 - 0.2 * shade)
    cr.paint()
    x = (frame * 16) % max(1, w - 200)
    cr.set_source_rgb(1.0, 0.8, 0.0)
    cr.rectangle(x, h / 2, 200, 200)
    cr.fill()
    cr.set_source_rgb(1, 1, 1)
    cr.set_font_size(90)
    cr.move_to(40, 140)
    cr.show_text("frame %06d" % frame)
    return False


def tick(widget, clock):
    global frame
    frame += 1
    widget.queue_draw()
    return True


GLib.set_prgname("norvane-scene")
window = Gtk.Window(title="norvane-scene")
area = Gtk.DrawingArea()
area.connect("draw", draw)
if not still:
    area.add_tick_callback(tick)
window.add(area)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
