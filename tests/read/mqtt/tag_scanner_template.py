#!/usr/bin/env python3
"""Renders the tag scanner's value_template as Home Assistant does for a message.

  tag_scanner_template.py CONFIG CASES

CONFIG holds the tag scanner's discovery configuration (JSON); CASES a JSON
array of {"payload": TEXT, "now": SECONDS_SINCE_THE_EPOCH}. Prints a JSON
array of what the template renders for each: Home Assistant's Jinja2 in its
sandbox, with value (the payload), value_json (the payload read as JSON,
undefined when it is none), now() (the case's moment, on a clock of another
zone than the card's) and as_timestamp(value, default), the two of Home
Assistant's own functions the template uses, as Home Assistant defines them.
Exit status 77 when Jinja2 is missing (Debian package python3-jinja2).
"""

import datetime
import json
import sys

try:
    import jinja2.sandbox
except ImportError:
    print("Jinja2 is missing (Debian package python3-jinja2, from scripts/deps --tests)", file=sys.stderr)
    sys.exit(77)

_NO_DEFAULT = object()


def as_timestamp(value, default=_NO_DEFAULT):
    """A datetime, or a text Home Assistant reads as one, as seconds since the epoch."""
    try:
        moment = value if isinstance(value, datetime.datetime) else datetime.datetime.fromisoformat(str(value))
        if moment.tzinfo is None:
            raise ValueError("no zone")
        return moment.timestamp()
    except (ValueError, TypeError):
        if default is _NO_DEFAULT:
            raise ValueError(f"as_timestamp got invalid input '{value}' and no default was specified")
        return default


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    with open(sys.argv[2]) as f:
        cases = json.load(f)
    environment = jinja2.sandbox.ImmutableSandboxedEnvironment(undefined=jinja2.Undefined)
    template = environment.from_string(config["value_template"])
    zone = datetime.timezone(datetime.timedelta(hours=-5))
    rendered = []
    for case in cases:
        now = datetime.datetime.fromtimestamp(case["now"], zone)
        variables = {"value": case["payload"], "now": lambda now=now: now, "as_timestamp": as_timestamp}
        try:
            variables["value_json"] = json.loads(case["payload"])
        except ValueError:
            pass
        rendered.append(template.render(variables))
    print(json.dumps(rendered))


main()
