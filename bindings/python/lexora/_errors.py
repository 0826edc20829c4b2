"""The exceptions of the package and the mapping of library messages to them."""

from __future__ import annotations

import re

# The library's messages for a missing index or document; these become
# NotFoundError so that callers can catch them as KeyError.
_NOT_FOUND = re.compile(r"^(?:index '.*' not found|document '.*' (?:not found|deleted))$", re.S)


class Error(Exception):
    """A failure reported by lexora; ``str(err)`` is the library's message."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        return self.message


class NotFoundError(Error, KeyError):
    """An index or document that does not exist (or was deleted).

    Also a :class:`KeyError`, so ``except KeyError`` works as with a dict.
    """

    # KeyError.__str__ would show the message as a quoted repr.
    __str__ = Error.__str__


def from_message(message: str) -> Error:
    """The exception that fits a message of the library."""
    if _NOT_FOUND.match(message):
        return NotFoundError(message)
    return Error(message)
