#!/usr/bin/python3
"""Drives the window over AT-SPI only, the way a screen reader does.

Finds the controls by role and by the label tied to them, chooses RJ45 by its Toggle action,
sets the address, port and path through the editable-text interface, presses Upgrade by its
Press action against the reader simulator on 127.0.0.1, and reads the outcome (the status line's
text) and its reason (its description) back over the bus, and hears the status line's name
change announced; then the same for a reader that refuses.

    atspi_upgrade.py WINDOW SIMULATOR WORKDIR
"""
import os
import select
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

WINDOW, SIM, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
SUCCESS = "Upgrade successful, please wait for Reader restart..."
FAIL = "Upgrade Fail"


def until(what, check, seconds=20.0):
    """Polls check() until it gives something true, for at most `seconds`."""
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        # Events from the bus are delivered while the main context runs.
        while context.iteration(False):
            pass
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def expect(condition, text):
    if not condition:
        raise AssertionError(text)


class Simulator:
    """quillmere-reader-sim on 127.0.0.1, port 0, waited for by its readiness line."""

    def __init__(self, *faults):
        args = [SIM, "--sessions", "1", "--tcp", "127.0.0.1:0"]
        for fault in faults:
            args += ["--fault", fault]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        prefix = "listening on 127.0.0.1:"
        line = self._line(lambda l: l.startswith(prefix), 10.0)
        self.port = int(line[len(prefix):])

    def _line(self, wanted, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                line = self.process.stdout.readline()
                if not line:
                    break
                if wanted(line.strip()):
                    return line.strip()
        raise AssertionError("no such line from the simulator")

    def summary(self):
        return self._line(lambda l: l.startswith("session "), 10.0)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()  # exactly the process started here
        self.process.wait(5)


def find(root, role, name=None):
    def match(node):
        return node is not None and node.getRole() == role and (name is None or node.name == name)
    return pyatspi.findDescendant(root, match, breadth_first=True)


def related(node, relation):
    for rel in node.getRelationSet():
        if rel.getRelationType() == relation:
            return [rel.getTarget(i) for i in range(rel.getNTargets())]
    return []


def labelled(root, label_text):
    """The control the label `label_text` is tied to (label-for)."""
    label = find(root, pyatspi.ROLE_LABEL, label_text)
    expect(label is not None, "no label " + label_text)
    targets = related(label, pyatspi.RELATION_LABEL_FOR)
    expect(len(targets) == 1, "label %r labels %d controls" % (label_text, len(targets)))
    return targets[0]


def act(node, action_name):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    expect(action_name in names, "%s has no action %s (%s)" % (node.name, action_name, names))
    action.doAction(names.index(action_name))


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def set_text(node, value):
    node.queryEditableText().setTextContents(value)
    until("the text %r" % value, lambda: text_of(node) == value, 5.0)


def enabled(node):
    return node.getState().contains(pyatspi.STATE_ENABLED)


def main():
    firmware = os.path.join(WORK, "fw.bin")
    with open(firmware, "wb") as out:
        out.write(bytes((i * 131 + 0x5A) & 0xFF for i in range(3000)))
    window = subprocess.Popen([WINDOW])
    sims = []
    try:
        starts = 1

        def window_app():
            nonlocal window, starts
            if window.poll() is not None:
                # A window that could not reach the display (seen once on a loaded machine right
                # after Xvfb said it was ready) is started again, three times at most.
                expect(starts < 3, "the window ended with status %d" % window.returncode)
                starts += 1
                time.sleep(0.2)
                window = subprocess.Popen([WINDOW])
                return None
            for app in pyatspi.Registry.getDesktop(0):
                if app is not None and app.get_process_id() == window.pid:
                    return app
            return None
        app = until("the window on the accessibility bus", window_app, 30.0)
        until("the RJ45 button", lambda: find(app, pyatspi.ROLE_RADIO_BUTTON, "RJ45"), 10.0)

        # Each combo box is announced by its label.
        for label in ("COM", "Baudrate"):
            combo = labelled(app, label)
            expect(combo.getRole() == pyatspi.ROLE_COMBO_BOX, label + " labels no combo box")
            names = [n.name for n in related(combo, pyatspi.RELATION_LABELLED_BY)]
            expect(names == [label], "%s combo box labelled by %s" % (label, names))

        rj45 = find(app, pyatspi.ROLE_RADIO_BUTTON, "RJ45")
        act(rj45, "Toggle")
        address = labelled(app, "IP Address")
        fields = [until("address field %d" % (i + 1),
                        lambda i=i: find(address, pyatspi.ROLE_TEXT, "IP Address field %d" % (i + 1)),
                        5.0) for i in range(4)]
        port = labelled(app, "Port")
        until("the network settings enabled", lambda: all(enabled(f) for f in fields + [port]), 5.0)
        expect(not enabled(labelled(app, "COM")), "the COM list stays enabled in RJ45 mode")

        for field, part in zip(fields, ("127", "0", "0", "1")):
            set_text(field, part)
        # Never press Upgrade in TCP mode before the address reads back as the loopback.
        expect([text_of(f) for f in fields] == ["127", "0", "0", "1"], "not the loopback")
        set_text(labelled(app, "Open File"), firmware)
        upgrade = find(app, pyatspi.ROLE_PUSH_BUTTON, "Upgrade")
        status = find(app, pyatspi.ROLE_STATUS_BAR)
        expect(status is not None, "no status line with the status-bar role")
        # What a screen reader hears: the status line's name changes, announced on the bus.
        announced = []

        def heard(event):
            source = event.source
            if source is not None and source.getRole() == pyatspi.ROLE_STATUS_BAR:
                announced.append(source.name)
        pyatspi.Registry.registerEventListener(heard, "object:property-change:accessible-name")

        for faults, outcome, reason in (((), SUCCESS, ""),
                                        (("refuse=5",), FAIL, "reader refused with reply byte 0x05")):
            sim = Simulator(*faults)
            sims.append(sim)
            set_text(port, str(sim.port))
            act(upgrade, "Press")
            until("the outcome %r" % outcome, lambda: text_of(status) == outcome, 30.0)
            until("the outcome %r announced" % outcome, lambda: outcome in announced, 10.0)
            expect(status.name == outcome, "the status line's name is %r" % status.name)
            expect(status.description == reason, "the reason read back is %r" % status.description)
            summary = sim.summary()
            expect(("accepted" in summary) == (outcome == SUCCESS), "simulator: " + summary)
            print("read back over AT-SPI: %r, reason %r" % (text_of(status), status.description))
        print("atspi_upgrade: ok")
        return 0
    finally:
        for sim in sims:
            sim.stop()
        if window.poll() is None:
            window.kill()  # exactly the window started here
        window.wait(5)


if __name__ == "__main__":
    sys.exit(main())
