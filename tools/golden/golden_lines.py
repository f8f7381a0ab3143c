"""The golden-data format the C++ tests read: one line per named value list, each value written
as %.17g so that it reads back exactly, a complex value as its real and imaginary parts."""
import numpy as np


class GoldenLines:
    def __init__(self):
        self.lines = []

    def put(self, name, values):
        values = np.atleast_1d(np.asarray(values))
        if np.iscomplexobj(values):
            flat = np.empty(2 * values.size)
            flat[0::2] = values.real
            flat[1::2] = values.imag
            values = flat
        self.lines.append(name + " " + " ".join("%.17g" % v for v in values.ravel()))

    def write(self, path):
        with open(path, "w") as f:
            f.write("\n".join(self.lines) + "\n")
