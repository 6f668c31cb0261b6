"""Parses an SVG file as XML and prints what the plot test checks.

One line per polyline class with its number of points, "noreply N" for the
no-reply bands, and "external N" for anything that would fetch or run
something (script elements, href attributes, url() references, @import).
"""
import sys
import xml.dom.minidom

doc = xml.dom.minidom.parse(sys.argv[1])
points = {}
for line in doc.getElementsByTagName("polyline"):
    cls = line.getAttribute("class")
    points[cls] = points.get(cls, 0) + len(line.getAttribute("points").split())
noreply = sum(1 for r in doc.getElementsByTagName("rect") if r.getAttribute("class") == "noreply")
external = len(doc.getElementsByTagName("script"))
for node in doc.getElementsByTagName("*"):
    for name, value in node.attributes.items():
        if "href" in name or "url(" in value or "@import" in value or name.startswith("on"):
            external += 1
for cls in sorted(points):
    print(cls, points[cls])
print("noreply", noreply)
print("external", external)
