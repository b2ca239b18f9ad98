#!/usr/bin/env python3
"""Judges a discovery configuration by Home Assistant's MQTT schema, and what it makes of messages.

  ha_discovery_schema.py COMPONENT CONFIG [CASES]

COMPONENT is tag, binary_sensor or sensor, CONFIG a file holding the
configuration (JSON). It is judged by the rules Home Assistant's MQTT
integration applies to a discovered configuration of that component (its
voluptuous schemas, the checks a sensor's options, state class and device
class go through, and the sensor entity's refusal of the category "config"),
and more strictly in one way: a key Home Assistant does not know is an error
here, where Home Assistant drops it without a word, since a key it drops
means nothing. A configuration refused: the reason on standard error, exit
status 1.

CASES, a file holding {"state": [PAYLOAD, ...], "availability": [PAYLOAD, ...]},
has each payload rendered as Home Assistant renders it (value, and
value_json where the payload is JSON, in Jinja2's sandbox), the state
payloads by value_template (a tag scanner's: its topic's) and what the
entity makes of the result (a sensor that wants a number: "unknown" for
"None", a number, or a refusal), the availability payloads by
availability_template and compared with payload_available and
payload_not_available ("online", "offline" or "unchanged"). Printed as a
JSON object of the two lists. Exit status 77 when voluptuous or Jinja2 is
missing (Debian's python3-voluptuous and python3-jinja2, from scripts/deps
--tests).
"""

import json
import sys

try:
    import jinja2.sandbox
    import voluptuous as vol
except ImportError as missing:
    print(f"{missing.name} is missing (Debian package python3-{missing.name}, from scripts/deps --tests)",
          file=sys.stderr)
    sys.exit(77)

ENVIRONMENT = jinja2.sandbox.ImmutableSandboxedEnvironment(undefined=jinja2.Undefined)

# The device classes Home Assistant knows for each, and the units a sensor of
# a class may have (for the classes this program's sensors might take).
SENSOR_DEVICE_CLASSES = {
    "absolute_humidity", "apparent_power", "aqi", "area", "atmospheric_pressure", "battery",
    "blood_glucose_concentration", "carbon_dioxide", "carbon_monoxide", "conductivity", "current", "data_rate",
    "data_size", "date", "distance", "duration", "energy", "energy_distance", "energy_storage", "enum", "frequency",
    "gas", "humidity", "illuminance", "irradiance", "moisture", "monetary", "nitrogen_dioxide", "nitrogen_monoxide",
    "nitrous_oxide", "ozone", "ph", "pm1", "pm10", "pm25", "power_factor", "power", "precipitation",
    "precipitation_intensity", "pressure", "reactive_energy", "reactive_power", "signal_strength", "sound_pressure",
    "speed", "sulphur_dioxide", "temperature", "timestamp", "volatile_organic_compounds",
    "volatile_organic_compounds_parts", "voltage", "volume", "volume_flow_rate", "volume_storage", "water", "weight",
    "wind_direction", "wind_speed",
}
SENSOR_CLASS_UNITS = {
    "duration": {"d", "h", "min", "s", "ms", "\u00b5s", "\u03bcs"},
    "data_size": {"bit", "kbit", "Mbit", "B", "kB", "MB", "GB", "KiB", "MiB", "GiB"},
    "signal_strength": {"dB", "dBm"},
    "battery": {"%"},
    "humidity": {"%"},
}
# Classes whose states are moments or names, not numbers, and take no state class.
NON_NUMERIC_SENSOR_CLASSES = {"date", "enum", "timestamp"}
BINARY_SENSOR_DEVICE_CLASSES = {
    "battery", "battery_charging", "carbon_monoxide", "cold", "connectivity", "door", "garage_door", "gas", "heat",
    "light", "lock", "moisture", "motion", "moving", "occupancy", "opening", "plug", "power", "presence", "problem",
    "running", "safety", "smoke", "sound", "tamper", "update", "vibration", "window",
}
STATE_CLASSES = {"measurement", "measurement_angle", "total", "total_increasing"}


def string(value):
    """Home Assistant's cv.string: a text, or a number it takes as one."""
    if isinstance(value, bool) or value is None or isinstance(value, (list, dict)):
        raise vol.Invalid("expected a string")
    return str(value)


def template(value):
    """Home Assistant's cv.template: a text its Jinja2 compiles."""
    value = string(value)
    try:
        ENVIRONMENT.parse(value)
    except jinja2.TemplateSyntaxError as error:
        raise vol.Invalid(f"invalid template ({error})")
    return value


def subscribe_topic(value):
    """A topic Home Assistant may subscribe to: UTF-8, no NUL, wildcards alone in their levels, # last."""
    value = string(value)
    encoded = value.encode("utf-8")
    if not encoded or len(encoded) > 65535:
        raise vol.Invalid("a topic is 1 to 65535 bytes of UTF-8")
    if "\0" in value:
        raise vol.Invalid("a topic holds no NUL")
    levels = value.split("/")
    for at, level in enumerate(levels):
        if ("+" in level or "#" in level) and level not in ("+", "#"):
            raise vol.Invalid("a wildcard stands alone in its level")
        if level == "#" and at != len(levels) - 1:
            raise vol.Invalid("# is the last level")
    return value


def boolean(value):
    if isinstance(value, bool):
        return value
    raise vol.Invalid("expected a boolean")


def positive_int(value):
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise vol.Invalid("expected a positive integer")
    return value


def icon(value):
    value = string(value)
    if ":" not in value:
        raise vol.Invalid('an icon is "prefix:name", "mdi:card" say')
    return value


def listed(validator):
    """One value or a list of them, as cv.ensure_list takes it."""
    return vol.All(lambda value: value if isinstance(value, list) else [value], [validator])


def has_identifier(device):
    if not device.get("identifiers") and not device.get("connections"):
        raise vol.Invalid("a device has at least one identifier or connection")
    return device


DEVICE = vol.All(
    vol.Schema({
        vol.Optional("identifiers"): listed(string),
        vol.Optional("connections"): listed(vol.All([string], vol.Length(min=2, max=2))),
        vol.Optional("manufacturer"): string,
        vol.Optional("model"): string,
        vol.Optional("model_id"): string,
        vol.Optional("name"): string,
        vol.Optional("hw_version"): string,
        vol.Optional("serial_number"): string,
        vol.Optional("sw_version"): string,
        vol.Optional("via_device"): string,
        vol.Optional("suggested_area"): string,
        vol.Optional("configuration_url"): string,
    }),
    has_identifier,
)
ORIGIN = vol.Schema({vol.Required("name"): string, vol.Optional("sw_version"): string,
                     vol.Optional("support_url"): string})
BASE = {
    vol.Optional("qos"): vol.In([0, 1, 2]),
    vol.Optional("encoding"): string,
}
AVAILABILITY = {
    vol.Exclusive("availability_topic", "availability"): subscribe_topic,
    vol.Optional("availability_template"): template,
    vol.Optional("payload_available"): string,
    vol.Optional("payload_not_available"): string,
    vol.Optional("availability_mode"): vol.In(["all", "any", "latest"]),
    vol.Exclusive("availability", "availability"): listed({
        vol.Required("topic"): subscribe_topic,
        vol.Optional("payload_available"): string,
        vol.Optional("payload_not_available"): string,
        vol.Optional("value_template"): template,
    }),
}
ENTITY = {
    **AVAILABILITY,
    vol.Optional("device"): DEVICE,
    vol.Optional("origin"): ORIGIN,
    vol.Optional("enabled_by_default"): boolean,
    vol.Optional("entity_category"): vol.In(["config", "diagnostic"]),
    vol.Optional("icon"): icon,
    vol.Optional("json_attributes_topic"): subscribe_topic,
    vol.Optional("json_attributes_template"): template,
    vol.Optional("object_id"): string,
    vol.Optional("default_entity_id"): string,
    vol.Optional("unique_id"): string,
}
READ_ONLY = {
    **BASE,
    vol.Required("state_topic"): subscribe_topic,
    vol.Optional("value_template"): template,
}


def sensor_rules(config):
    """What a sensor's keys must agree on, beyond each key's own rule."""
    if config.get("entity_category") == "config":
        raise vol.Invalid("a sensor cannot be of the entity category config")
    state_class = config.get("state_class")
    device_class = config.get("device_class")
    unit = config.get("unit_of_measurement")
    if "last_reset_value_template" in config and state_class != "total":
        raise vol.Invalid("last_reset_value_template goes with the state class total only")
    if "options" in config:
        if not config["options"] or state_class or unit or device_class != "enum":
            raise vol.Invalid("options go with the device class enum alone, with no state class or unit")
    if device_class in NON_NUMERIC_SENSOR_CLASSES and (state_class or unit):
        raise vol.Invalid(f"a sensor of the device class {device_class} has no state class or unit")
    if device_class in SENSOR_CLASS_UNITS and unit not in SENSOR_CLASS_UNITS[device_class]:
        raise vol.Invalid(f"the device class {device_class} takes the units {sorted(SENSOR_CLASS_UNITS[device_class])}, "
                          f"not {unit!r}")
    return config


SCHEMAS = {
    "tag": vol.Schema({
        **BASE,
        vol.Optional("device"): DEVICE,
        vol.Required("topic"): subscribe_topic,
        vol.Optional("value_template"): template,
    }),
    "binary_sensor": vol.Schema({
        **READ_ONLY,
        **ENTITY,
        vol.Optional("device_class"): vol.Any(vol.In(BINARY_SENSOR_DEVICE_CLASSES), None),
        vol.Optional("expire_after"): positive_int,
        vol.Optional("force_update"): boolean,
        vol.Optional("name"): vol.Any(string, None),
        vol.Optional("off_delay"): positive_int,
        vol.Optional("payload_off"): string,
        vol.Optional("payload_on"): string,
    }),
    "sensor": vol.All(
        vol.Schema({
            **READ_ONLY,
            **ENTITY,
            vol.Optional("device_class"): vol.Any(vol.In(SENSOR_DEVICE_CLASSES), None),
            vol.Optional("expire_after"): positive_int,
            vol.Optional("force_update"): boolean,
            vol.Optional("last_reset_value_template"): template,
            vol.Optional("name"): vol.Any(string, None),
            vol.Optional("options"): listed(string),
            vol.Optional("suggested_display_precision"): positive_int,
            vol.Optional("state_class"): vol.Any(vol.In(STATE_CLASSES), None),
            vol.Optional("unit_of_measurement"): vol.Any(string, None),
        }),
        sensor_rules,
    ),
}


def render(text, payload):
    variables = {"value": payload}
    try:
        variables["value_json"] = json.loads(payload)
    except ValueError:
        pass
    return ENVIRONMENT.from_string(text).render(variables)


def sensor_state(config, rendered):
    """What a sensor entity makes of a rendered state."""
    numeric = bool(config.get("unit_of_measurement") or config.get("state_class") or (
        config.get("device_class") and config["device_class"] not in NON_NUMERIC_SENSOR_CLASSES))
    if rendered == "None":
        return "unknown"
    if numeric:
        try:
            float(rendered)
        except ValueError:
            raise ValueError(f"the sensor wants a number and got {rendered!r}")
    return rendered


def main():
    component = sys.argv[1]
    with open(sys.argv[2]) as f:
        config = json.load(f)
    try:
        config = SCHEMAS[component](config)
    except vol.Invalid as error:
        print(f"refused: {error}", file=sys.stderr)
        sys.exit(1)
    if len(sys.argv) < 4:
        return
    with open(sys.argv[3]) as f:
        cases = json.load(f)
    states = []
    for payload in cases.get("state", []):
        if component == "tag":
            states.append(render(config.get("value_template", "{{ value }}"), payload))
            continue
        rendered = render(config.get("value_template", "{{ value }}"), payload)
        try:
            states.append(sensor_state(config, rendered) if component == "sensor" else rendered)
        except ValueError as error:
            print(f"refused: {error}", file=sys.stderr)
            sys.exit(1)
    availability = []
    for payload in cases.get("availability", []):
        rendered = render(config.get("availability_template", "{{ value }}"), payload)
        availability.append("online" if rendered == config.get("payload_available", "online") else
                             "offline" if rendered == config.get("payload_not_available", "offline") else "unchanged")
    print(json.dumps({"state": states, "availability": availability}))


main()
