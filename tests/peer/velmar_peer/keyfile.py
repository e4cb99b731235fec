"""Reads the link values of a key file.

The agent and its managers share the link values through a key file of
NAME=VALUE lines; blank lines and lines starting with '#' are ignored and
there is no quoting.  A value is every byte after the first '=' up to the end
of the line (a CR before the LF is dropped), so a banner may hold spaces.
"""

import binascii

BANNER_SIZE = 17
VERSION_SIZE = 15


class KeyFileError(Exception):
    pass


class LinkSecrets:
    """The values both ends of the link must share."""

    def __init__(self, key, hello, banner, version):
        self.key = bytes(key)
        self.hello = hello
        self.banner = bytes(banner)
        self.version = bytes(version)

    def __repr__(self):
        # Never show the key or the texts.
        return "LinkSecrets(<hidden>)"


def parse_key_lines(data):
    """NAME -> bytes value for every entry of a key file's contents."""
    values = {}
    for raw in bytes(data).split(b"\n"):
        line = raw[:-1] if raw.endswith(b"\r") else raw
        if not line or line.startswith(b"#"):
            continue
        name, sep, value = line.partition(b"=")
        if not sep or not name:
            raise KeyFileError("malformed key file line")
        values[name.decode("ascii", "replace")] = value
    return values


def read_key_file(path):
    with open(path, "rb") as f:
        return parse_key_lines(f.read())


def link_secrets(values, strict=True):
    """The LinkSecrets of parsed key file values.

    Strict mode wants every link value present and well formed, as the agent
    does; otherwise missing texts are None and sizes are not checked."""
    key_hex = values.get("LINK_KEY")
    if key_hex is None:
        raise KeyFileError("LINK_KEY missing")
    try:
        key = binascii.unhexlify(key_hex)
    except (binascii.Error, ValueError):
        raise KeyFileError("LINK_KEY is not hexadecimal") from None
    if len(key) != 32:
        raise KeyFileError("LINK_KEY must be 64 hex digits")
    hello = values.get("LINK_HELLO")
    banner = values.get("LINK_BANNER")
    version = values.get("LINK_VERSION")
    if strict:
        for name, value, size in (("LINK_HELLO", hello, None),
                                  ("LINK_BANNER", banner, BANNER_SIZE),
                                  ("LINK_VERSION", version, VERSION_SIZE)):
            if value is None:
                raise KeyFileError("%s missing" % name)
            if size is not None and len(value) != size:
                raise KeyFileError("%s must be %d characters" % (name, size))
    return LinkSecrets(key, hello, banner or b"", version or b"")


def read_link_secrets(path, strict=True):
    return link_secrets(read_key_file(path), strict)
