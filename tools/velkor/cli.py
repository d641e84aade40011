"""Command-line parsing and the program's entry point."""

import argparse
import math
import os
import signal
import sys

from . import commands
from .errors import EXIT_INTERRUPTED, EXIT_LINK, UsageError, VelkorError
from .regmap import RegisterMap, shorten

DESCRIPTION = """\
Reads and writes the registers of a Velkor node and commands its moves, over
CAN (an SLCAN adapter or pseudo-terminal, or SocketCAN) or Modbus RTU (115200
bit/s, 8N1), and updates their firmware over CAN. Modbus reaches registers 0
to 49 only; move, run, stop, estop, scan and update need CAN."""

EPILOG = """\
exit status: 0 done, 1 no answer or a refusal from the node or the port (an
update: also an image refused by the bootloader or a version read back other
than the file's), 2 bad arguments or a bad image file, 3 a move ended with a
fault (RGF_SYS_ERROR) or was stopped short of its steps, 130 Ctrl-C (during
move --wait after a decelerating stop is sent)."""

LINK_OPTIONS = ("can", "socketcan", "modbus")


class Parser(argparse.ArgumentParser):
    """Usage errors are one line, like every other error of the program."""

    def error(self, message):
        raise UsageError(f"{message} (see {self.prog} --help)")


def _int_in(lo, hi):
    def parse(text):
        try:
            if not text.isascii():
                raise ValueError
            value = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{shorten(text)}' is not a whole number") from None
        if not lo <= value <= hi:
            raise argparse.ArgumentTypeError(f"{value} is not {lo} to {hi}")
        return value

    return parse


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"'{text}' is not a positive number of seconds")
    return value


class _Addresses(argparse.Action):
    """--address N: a node's address is the last one given; update takes
    every one given (those after the command when any, as the other link
    options)."""

    def __call__(self, parser, namespace, value, option_string=None):
        setattr(namespace, self.dest, value)
        namespace.addresses = [*getattr(namespace, "addresses", []), value]


def _add_link_options(parser, defaults):
    """The link options; on the commands' parsers they keep what was given
    before the command unless given again after it."""

    def opt(name, default, help_text, **kw):
        g.add_argument(name, default=default if defaults else argparse.SUPPRESS,
                       help=help_text if defaults else argparse.SUPPRESS, **kw)

    g = parser.add_argument_group("link (before or after the command)")
    opt("--can", None, "SLCAN adapter or pseudo-terminal (CAN at 1 Mbit/s)", metavar="PATH")
    opt("--socketcan", None, "SocketCAN interface, e.g. can0", metavar="IFACE")
    opt("--modbus", None, "serial port or pseudo-terminal of the RS-485 line", metavar="PATH")
    opt("--address", 0, "the node's address, its address switch, 0 to 15 (default 0); "
        "update takes it once for each node", type=_int_in(0, 15), metavar="N",
        action=_Addresses)
    opt("--slave", None, "Modbus slave address (default: --address, as the node answers "
        "as its address switch)", type=_int_in(0, 247), metavar="N")
    opt("--timeout", 0.5, "seconds to wait for each answer (default 0.5; fractions work)",
        type=_seconds, metavar="S")
    opt("--retries", 3, "send each request at most N times (default 3)",
        type=_int_in(1, 1000), metavar="N")


def _build(plot_module=None):
    parser = Parser(prog="velkor", description=DESCRIPTION, epilog=EPILOG,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    _add_link_options(parser, defaults=True)
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name, help_text, more=""):
        p = sub.add_parser(name, help=help_text, description=help_text + more,
                           epilog="link options: see velkor --help")
        _add_link_options(p, defaults=False)
        return p

    def group_options(p):
        g = p.add_mutually_exclusive_group()
        g.add_argument("--group", type=_int_in(0, 255), metavar="G",
                       help="send to every node of group G (RGF_SYS_GROUP_ID) on CAN "
                       "identifier 0x100 + G instead; no node answers, so what was sent is "
                       "printed")
        g.add_argument("--broadcast", action="store_true",
                       help="send to every node (CAN identifier 0x0FF); no answers either")

    p = command("status", "the node's state on one screen",
                ": address, run state, steps, angle, position, speed setting, mode, "
                "temperatures, fan mode and the last fault, in words where they have them. "
                "Over Modbus the steps (register 52, CAN only) show as '-'.")
    p.add_argument("--json", action="store_true",
                   help="one JSON object instead: the values (null where not read) and "
                   "run_state_words, mode_words, fan_words, fault_words")

    p = command("regs", "the register map as a table (no link needed)")
    p.add_argument("--all", action="store_true", help="also the registers without a name")

    p = command("get", "read registers: one line NAME = value each")
    p.add_argument("registers", nargs="+", metavar="NAME|INDEX")
    p.add_argument("--value", action="store_true", help="print the values only, one a line")
    p.add_argument("--force", action="store_true",
                   help="ask even for a register the bus does not reach")

    p = command("set", "write registers, checked against the map's ranges",
                ": NAME VALUE pairs, by name or index; nothing is written when one is refused")
    p.add_argument("pairs", nargs="+", metavar="NAME VALUE")
    p.add_argument("--force", action="store_true",
                   help="write values out of range, status registers (the node overwrites "
                   "them at its next update) and constants, and over a bus that does not "
                   "reach them")
    group_options(p)

    p = command("watch", "a live table of registers, one line per sample",
                ": a header, then on a terminal one line refreshed in place, otherwise a "
                "line per sample; Ctrl-C ends it")
    p.add_argument("registers", nargs="+", metavar="NAME|INDEX")
    p.add_argument("--interval", type=float, default=0.5, metavar="S",
                   help="seconds between samples (default 0.5)")
    p.add_argument("--count", type=int, metavar="N", help="stop after N samples")

    p = command("move", "start a move of STEPS steps (CAN)",
                ": waits until no move runs (at most 10 s), writes RGF_MOTOR_DIRECTION, the "
                "settings given, RGF_MOTOR_STEP_COUNT, then RGF_MOTOR_RUN = 1. STEPS is "
                "signed: -800 is 800 steps in direction 0, +800 or 800 in direction 1 (an "
                "unsigned count takes --dir where given). With --wait it follows "
                "RGF_MOTOR_CURRENT_STEPS until the run state is 0 and prints both; a fault "
                "in RGF_SYS_ERROR is printed too and the exit status is 3, as for a move "
                "stopped short of its steps. --wait gives up, exit status 1, after twice "
                "the move's planned time (from the node's speed, ramps and resolution) and "
                "5 s. A move is a distance: a node in speed mode "
                "runs it in closed loop (0), and says so. Ctrl-C during "
                "--wait sends a decelerating stop (RGF_MOTOR_RUN = 3) and the exit status is "
                "130.")
    p.add_argument("steps", metavar="STEPS")
    p.add_argument("--dir", "--direction", dest="dir", metavar="D",
                   help="RGF_MOTOR_DIRECTION of an unsigned STEPS: 0 or 1 (default 1)")
    p.add_argument("--mode", metavar="M",
                   help="RGF_MOTOR_MODE for this move: 0 closed loop, 1 open loop, 2 speed. "
                   "With --wait the previous mode is written back when the move ends; "
                   "without it (or after Ctrl-C) the mode stays, and a line on standard "
                   "error says so")
    p.add_argument("--speed", metavar="R", help="RGF_MOTOR_SPEED, rad/s / unit division, "
                   "1 or more; with --wait the previous speed is written back when the move "
                   "ends")
    p.add_argument("--wait", action="store_true",
                   help="follow the move to its end and print its steps")
    group_options(p)

    p = command("run", "run in speed mode at RAD_S until stopped (CAN)",
                ": writes RGF_MOTOR_MODE = 2, RGF_MOTOR_DIRECTION, RGF_MOTOR_SPEED and "
                "RGF_MOTOR_RUN = 1; RAD_S is signed as move's STEPS. A run already going in "
                "speed mode takes the new speed at once. The mode stays 2 (velkor move "
                "--mode M sets another). A run has no end of its own: no --wait; velkor stop "
                "ends it.")
    p.add_argument("speed", metavar="RAD_S", help="RGF_MOTOR_SPEED, rad/s / unit division")
    p.add_argument("--dir", "--direction", dest="dir", metavar="D",
                   help="RGF_MOTOR_DIRECTION of an unsigned RAD_S: 0 or 1 (default 1)")
    p.add_argument("--wait", action="store_true", help=argparse.SUPPRESS)

    p = command("stop", "ramp the running move down (RGF_MOTOR_RUN = 3; CAN)")
    p.add_argument("--now", action="store_true",
                   help="stop at once instead: an emergency stop (RGF_MOTOR_RUN = 2), as estop")
    group_options(p)
    p = command("estop", "stop the motor at once (RGF_MOTOR_RUN = 2; CAN)")
    group_options(p)
    command("zero", "take the shaft's present angle as its zero point "
            "(RGF_MOTOR_ANGLE_SET_ZERO = 1); refused while a move runs")
    command("scan", "list the CAN addresses 0 to 15 whose node answers; a node in its "
            "bootloader's update mode is listed as such")

    p = command("update", "update the firmware of nodes over CAN",
                ": IMAGE is the application image followed by its 16-byte trailer "
                "(velkor-app.bin), checked before any node is touched. Each node given with "
                "--address, in turn, is put into update mode (RGF_UPDATE_RST = 1; a node "
                "already in it answers at once), erased, written block by block (a block "
                "whose frames or answers are lost is sent again, at most --retries times), "
                "then started; the version and CRC-32 its new application reports "
                "(registers 16 to 18) must be the file's. The first node that fails ends "
                "the command. After Ctrl-C the node stays in update mode: the same command "
                "again completes its update.")
    p.add_argument("image", metavar="IMAGE")

    if plot_module is None:
        # Its own arguments are added only when it is chosen, so that no other
        # command loads the plotting library.
        sub.add_parser("plot", help="plots (see velkor plot --help)", add_help=False)
    else:
        p = sub.add_parser("plot", help="plots")
        plot_module.add_arguments(p)
    return parser


def parse(argv):
    args, extra = _build().parse_known_args(argv)
    if args.command == "plot":
        try:
            from . import plot
        except ImportError as e:
            raise VelkorError(f"plot is not available: {e}") from None
        return _build(plot).parse_args(argv)
    if extra:
        raise UsageError(f"unrecognized arguments: {' '.join(extra)} (see velkor --help)")
    return args


def _opener(args):
    from . import links

    def open_link():
        if args.modbus is not None:
            slave = args.address if args.slave is None else args.slave
            if slave > 247:
                raise UsageError(f"Modbus slave addresses are 0 to 247, not {slave}")
            return links.ModbusLink(args.modbus, slave, args.timeout, args.retries)
        return links.CanLink(args.address, args.timeout, args.retries, slcan=args.can,
                             socketcan=args.socketcan)

    return open_link


def run(argv):
    args = parse(argv)
    given = [f"--{o}" for o in LINK_OPTIONS if getattr(args, o, None) is not None]
    if len(given) > 1:
        raise UsageError(f"give one link, not {' and '.join(given)}")
    if args.command == "plot":
        from . import plot

        return plot.run(args)
    if args.command != "regs" and not given:
        raise UsageError(f"{args.command} needs a link: --can PATH, --socketcan IFACE or "
                         "--modbus PATH")
    handler = getattr(commands, f"cmd_{args.command}")
    return handler(args, RegisterMap(), _opener(args))


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    try:
        # The launcher may have set a quiet handler for the start-up; from
        # here on Ctrl-C is a KeyboardInterrupt, caught below.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        return run(argv)
    except VelkorError as e:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C does not cut the line
        print(f"velkor: {e}", file=sys.stderr)
        return e.status
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        print("velkor: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (velkor regs | head): end quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_LINK
    finally:
        # Done: a late Ctrl-C must not interrupt the clean-up on the way out.
        signal.signal(signal.SIGINT, signal.SIG_IGN)

