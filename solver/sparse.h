// Sparse matrices by rows for the multigrid setup: the products that form the coarse
// levels and the arrays they are formed in. No Python header here.
#pragma once

#include "solver/buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace multigrid {

// A sparse matrix by rows, for the setup only: the finest level with its columns
// ascending within a row, the products with theirs in a fixed order of their own.
struct CSR {
    int32_t rows = 0, cols = 0;
    Buffer<int64_t> ptr;
    Buffer<int32_t> col;
    Buffer<double> val;
};

// The column and value arrays of a sparse matrix being formed, written through plain
// pointers: room is made in advance for what a row can add, and the arrays are cut to
// the entries written at the end.
struct Entries {
    Buffer<int32_t> &col;
    Buffer<double> &val;
    int32_t *c = nullptr;
    double *v = nullptr;
    std::size_t room = 0;
    Entries(Buffer<int32_t> &col_, Buffer<double> &val_, std::size_t expected) : col(col_), val(val_) {
        grow(expected);
    }
    void grow(std::size_t to) {
        col.resize(to);
        val.resize(to);
        c = col.data();
        v = val.data();
        room = to;
    }
    // Room for `more` entries after the first `used`, which alone move when the
    // arrays do.
    void make_room(int64_t used, std::size_t more) {
        const std::size_t need = static_cast<std::size_t>(used) + more;
        if (need <= room) return;
        finish(used);
        grow(std::max(need, 2 * room));
    }
    void finish(int64_t used) {
        col.resize(static_cast<std::size_t>(used));
        val.resize(static_cast<std::size_t>(used));
    }
};

// Adds a term to the sparse row being formed, whose entries start at col and val:
// a column's first term takes the row's next place, the later ones add to it in the
// order they arrive. Each column's place (where) is kept from row to row, counted
// from the first row; one before this row's start is an earlier row's, so nothing is
// reset between rows.
inline void place_or_add(int64_t *where, int64_t start, int32_t *col, double *val, int64_t &used, int32_t c,
                         double term) {
    const int64_t p = where[c] - start;
    if (p < 0) {
        where[c] = start + used;
        col[used] = c;
        val[used] = term;
        ++used;
    } else {
        val[p] += term;
    }
}

// A B, a row at a time: the rows of B that a row of A names are scaled and added in
// a row of work space, one place per column of B, kept from row to row. Terms add in
// the order they arrive and columns leave in the order of their first term; nothing
// downstream needs them sorted (the finest level, whose links are checked in column
// order, is not formed here).
CSR product(const CSR &A, const CSR &B);

CSR transpose(const CSR &A);

// The entries of each row's own column (0 where a row has none).
Buffer<double> diagonal_of(const CSR &M);

}  // namespace multigrid
