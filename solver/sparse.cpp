// Products and transposes of the multigrid setup's sparse matrices. Compiled with no
// Python include path, like the other kernels.
#include "solver/sparse.h"

namespace multigrid {

Buffer<double> diagonal_of(const CSR &M) {
    Buffer<double> d(static_cast<std::size_t>(M.rows), 0.0);
    for (int32_t i = 0; i < M.rows; ++i)
        for (int64_t a = M.ptr[i]; a < M.ptr[i + 1]; ++a)
            if (M.col[a] == i) d[i] = M.val[a];
    return d;
}

CSR product(const CSR &A, const CSR &B) {
    CSR C;
    C.rows = A.rows;
    C.cols = B.cols;
    C.ptr.assign(static_cast<std::size_t>(A.rows) + 1, 0);
    // Room for twice the operands' entries: past it (a hub row, one cell linked to
    // most others, can make the product quadratic) the arrays grow. Pages beyond what
    // the entries use are never touched, so never paid for.
    Entries out(C.col, C.val, 2 * (A.col.size() + B.col.size()));
    Buffer<int64_t> place(static_cast<std::size_t>(B.cols), -1);
    int64_t at = 0;
    for (int32_t i = 0; i < A.rows; ++i) {
        const int64_t start = at;
        C.ptr[i] = start;
        int64_t used = 0;
        for (int64_t a = A.ptr[i]; a < A.ptr[i + 1]; ++a) {
            const int32_t k = A.col[a];
            const double v = A.val[a];
            out.make_room(start + used, static_cast<std::size_t>(B.ptr[k + 1] - B.ptr[k]));
            int32_t *col = out.c + start;
            double *val = out.v + start;
            for (int64_t b = B.ptr[k]; b < B.ptr[k + 1]; ++b)
                place_or_add(place.data(), start, col, val, used, B.col[b], v * B.val[b]);
        }
        at = start + used;
    }
    C.ptr[A.rows] = at;
    out.finish(at);
    return C;
}

CSR transpose(const CSR &A) {
    CSR T;
    T.rows = A.cols;
    T.cols = A.rows;
    T.ptr.assign(static_cast<std::size_t>(A.cols) + 1, 0);
    for (int32_t c : A.col) ++T.ptr[c + 1];
    for (int32_t c = 0; c < A.cols; ++c) T.ptr[c + 1] += T.ptr[c];
    T.col.resize(A.col.size());
    T.val.resize(A.val.size());
    Buffer<int64_t> next(T.ptr.begin(), T.ptr.end() - 1);
    for (int32_t i = 0; i < A.rows; ++i)
        for (int64_t a = A.ptr[i]; a < A.ptr[i + 1]; ++a) {
            const int64_t at = next[A.col[a]]++;
            T.col[at] = i;
            T.val[at] = A.val[a];
        }
    return T;
}

}  // namespace multigrid
