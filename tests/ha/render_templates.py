#!/usr/bin/env python3
"""Checks Home Assistant discovery configs and renders their templates.

Reads a JSON file {"configs": {TOPIC: CONFIG_TEXT, ...}, "values": VALUES_TEXT}
as a test collected them from a broker. Each config must be valid JSON with
the keys Home Assistant requires for its component and those this host always
sends; each value_template is rendered with Jinja2, as Home Assistant renders
it, against the values message (value_json) and its text (value). Prints
{TOPIC: RENDERED, ...} as JSON; exits 1, naming each fault, when a config is
wrong or a template does not render.
"""
import json
import sys

import jinja2

COMMON = ["name", "unique_id", "device", "availability", "availability_mode", "state_topic",
          "value_template"]
REQUIRED = {
    "sensor": COMMON,
    "binary_sensor": COMMON,
    "switch": COMMON + ["command_topic"],
    "number": COMMON + ["command_topic", "min", "max", "step"],
}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        collected = json.load(f)
    values_text = collected["values"]
    values = json.loads(values_text)
    # StrictUndefined: a key the values message lacks is a fault, not an empty text.
    env = jinja2.Environment(undefined=jinja2.StrictUndefined)
    faults = []
    rendered = {}
    for topic, text in sorted(collected["configs"].items()):
        component = topic.split("/")[-4]
        try:
            config = json.loads(text)
        except ValueError as e:
            faults.append(f"{topic}: not JSON: {e}")
            continue
        if component not in REQUIRED:
            faults.append(f"{topic}: component {component} is not one this host publishes")
            continue
        missing = [key for key in REQUIRED[component] if key not in config]
        if missing:
            faults.append(f"{topic}: missing {', '.join(missing)}")
            continue
        device = config["device"]
        if not device.get("identifiers") or not device.get("name"):
            faults.append(f"{topic}: device without identifiers or name")
        if config["availability_mode"] != "all" or len(config["availability"]) != 2:
            faults.append(f"{topic}: availability is not both state topics")
        try:
            rendered[topic] = env.from_string(config["value_template"]).render(
                value_json=values, value=values_text)
        except jinja2.TemplateError as e:
            faults.append(f"{topic}: {config['value_template']}: {e}")
    if faults:
        print("\n".join(faults), file=sys.stderr)
        return 1
    json.dump(rendered, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
