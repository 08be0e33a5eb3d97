"""The eight functions of QVT_solverC in plain Python, the reference that the tests
and the benchmark compare the module with bit for bit.

Same arithmetic in the same order as the extension, on Python floats (IEEE doubles,
no fused multiply-add), so equal inputs give equal bits.  It checks nothing the
module checks (indices, sizes): the tests model those refusals on top of it.  The
benchmark also drives it in place of the module (--stand-in) to exercise the
harness where the extension is not built; its timings mean nothing.
"""

from __future__ import annotations


class Reference:
    """The module's arrays and its eight functions over them."""

    END = -1

    def __init__(self, nr_Cells: int = 0, nr_Links: int = 0) -> None:
        # Not self.setArraysC: a model that adds the module's checks there starts
        # from this one.
        Reference.setArraysC(self, nr_Cells, nr_Links)

    def setArraysC(self, nr_Cells, nr_Links):
        self.nr_Cells, self.nr_Links = nr_Cells, nr_Links
        self.x = [0.0] * nr_Cells
        self.b = [0.0] * nr_Cells
        self.C = [0.0] * nr_Cells
        self.A = [0.0] * (nr_Cells * nr_Links)
        # The module's new arrays are zeroed: every slot names cell 0 until set.
        self.indices = [0] * (nr_Cells * nr_Links)

    def set_x(self, index, value):
        self.x[index] = float(value)

    def get_x(self, index):
        return self.x[index]

    def set_C(self, index, value):
        self.C[index] = float(value)

    def set_indices(self, i, j, index):
        self.indices[i * self.nr_Links + j] = int(index)

    def set_A(self, i, j, value):
        self.A[i * self.nr_Links + j] = float(value)

    def used_slots(self, i):
        """Flat positions of row i's slots up to its END marker."""
        for j in range(self.nr_Links):
            k = i * self.nr_Links + j
            if self.indices[k] == self.END:
                return
            yield k

    def arrangeMatrix(self, i, deltaT, H0, flow):
        mySum = 0.0
        for k in self.used_slots(i):
            a = self.A[k]
            self.A[k] = a * -1.0
            mySum = a + mySum
        if deltaT == 0.0:
            raise ZeroDivisionError("float division")
        D = self.C[i] / deltaT
        self.b[i] = H0 * D + flow
        mySum = mySum + D
        if mySum == 0.0:
            raise ZeroDivisionError("float division")
        self.b[i] = self.b[i] / mySum
        for k in self.used_slots(i):
            self.A[k] = self.A[k] / mySum

    def GaussSeidel(self):
        norm = 0.0
        for i in range(self.nr_Cells):
            new_x = self.b[i]
            for k in self.used_slots(i):
                new_x = new_x - self.x[self.indices[k]] * self.A[k]
            dx = abs(new_x - self.x[i])
            if dx > norm:
                norm = dx
            self.x[i] = new_x
        return norm
