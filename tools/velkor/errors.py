"""Errors a user can cause or meet: each ends the program with one line on
standard error and its exit status, never a traceback."""

# Exit statuses.
EXIT_LINK = 1  # no answer, a refusal from the node, a port that cannot be used
EXIT_USAGE = 2  # bad arguments, unknown names, values out of range
EXIT_FAULT = 3  # a move ended with a fault code in RGF_SYS_ERROR
EXIT_INTERRUPTED = 130  # Ctrl-C (128 + SIGINT, as a shell reports it)


class VelkorError(Exception):
    status = EXIT_LINK


class UsageError(VelkorError):
    status = EXIT_USAGE


class LinkError(VelkorError):
    status = EXIT_LINK


class NoAnswer(LinkError):
    """Every try of a request went unanswered."""


class Interrupted(VelkorError):
    """Ctrl-C, with what was done about it."""

    status = EXIT_INTERRUPTED
