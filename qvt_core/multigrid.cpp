// qvt._core: the conjugate-gradient solve with its multigrid preconditioner, and the
// residual every solve reports. The numerics are solver/multigrid's; this file checks
// the network, keeps its hierarchy and turns outcomes into Python objects.
#include "qvt_core/network.h"

#include "solver/multigrid.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace qvt_core {

// What a network keeps between solves: the hierarchy and what it was built from.
struct KeptHierarchy {
    // Holds usable levels only while built is true. A refused setup replaces it with an empty
    // hierarchy, so the counters and fingerprints below may outlive the levels they describe.
    multigrid::Hierarchy amg;
    bool built = false;
    // Set together with values and pattern, and only after a setup that succeeded, so the three
    // describe the same state of the arrays.
    uint64_t structure = 0;  // fingerprint of indices, K and fixed at the build
    uint64_t values = 0;     // ... and of the diagonal
    uint64_t pattern = 0;    // fingerprint of indices and fixed alone, at the build
    bool symmetric = false;  // the links of `checked` were found symmetric
    uint64_t checked = 0;
    // How each successful multigrid preparation went: exactly one of the three goes up per call. A
    // refused build or update counts in none.
    int64_t builds = 0, updates = 0, reuses = 0;
    // Time of the last build or update, a refused one included. A reuse leaves it as it was.
    double setup_seconds = 0.0;
    multigrid::BiCGSTABVectors bicgstab;  // the vectors of solve_bicgstab, kept likewise
};

namespace {

// The view borrows the network's own pointers and copies no array, so it is cheap to make anew for
// each step and shows whatever the arrays hold when they are read. The initialiser is positional:
// its order must follow the fields of SystemView.
multigrid::SystemView rows_of(Network &net) {
    return {net.n_cells, net.n_links, net.indices, net.K, net.A, net.diagonal, net.b, net.x, net.fixed};
}

// What a kept hierarchy's aggregates depend on: the rows' neighbours and the unknowns.
uint64_t pattern_of(const Network &net) {
    // The hash of indices is passed on as the starting value of the hash of fixed, so the result
    // depends on both arrays. K is left out on purpose: a new K alone must leave this value equal,
    // or the aggregates could not be kept for it.
    const uint64_t h = multigrid::fingerprint(net.indices, net.slots() * sizeof(int32_t), 3);
    return multigrid::fingerprint(net.fixed, net.cells(), h);
}

// Chains indices, K and fixed in this way, and leaves the diagonal out: after a change of the
// diagonal alone this value is unchanged, which is how prepare() tells an update from a build.
uint64_t structure_of(const Network &net) {
    uint64_t h = multigrid::fingerprint(net.indices, net.slots() * sizeof(int32_t), 1);
    h = multigrid::fingerprint(net.K, net.slots() * sizeof(double), h);
    return multigrid::fingerprint(net.fixed, net.cells(), h);
}

// Python's own repr, so that messages show nan, inf and the shortest digits that read back as the
// same double. It makes Python objects and so needs the GIL, which is why the checks under the
// lock store numbers and leave the text to raise().
std::string repr_float(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

// What Python gets back: plain values that own their history and point at nothing in the network,
// so a result stays as it was when the network is solved again or deleted.
struct CGResult {
    int64_t iterations = 0;
    double residual = 0.0, initial_residual = 0.0;
    bool converged = false;
    std::string reason;
    std::vector<double> history;
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a reason is added. The texts are part of the Python interface: callers compare
// CGResult.reason with them.
const char *reason_name(multigrid::CGOutcome::Reason r) {
    switch (r) {
    case multigrid::CGOutcome::converged: return "converged";
    case multigrid::CGOutcome::max_iterations: return "max iterations";
    case multigrid::CGOutcome::breakdown: return "breakdown";
    case multigrid::CGOutcome::non_finite: return "non-finite";
    case multigrid::CGOutcome::outside: return "index outside the cells";
    case multigrid::CGOutcome::preconditioner_failed: return "preconditioner failed";
    case multigrid::CGOutcome::stagnated: return "stagnated";
    }
    // Reached only for a value that is none of the enumerators above.
    return "";
}

// What stopped a solve before it began (or while it ran), raised once the GIL is back.
struct Refusal {
    // The kind decides which of the fields below count, and some are used in two ways. For
    // floating, cell is one cell of the part and slot is the number of cells in it; for jacobian,
    // slot is -1 unless the bad value is an off-diagonal one; for stale, only what is used.
    enum Kind { none, index, non_finite, asymmetric, outside, coefficient, stale, floating, jacobian, zero_jacobi };
    Kind kind = none;
    const char *method = "solve_cg";  // outside: the solve that x is handed back as before
    // Used by index alone: the result of check_neighbours(), handed on to raise_index().
    Failure failure;
    int32_t cell = -1;
    const char *what = "";
    // Used by asymmetric alone: the link's two cells and the coefficient found each way.
    multigrid::SetupStatus build;
    // A flat position in the (n_cells, n_links) arrays, row * n_links + slot within the row,
    // except for floating. -1 means no slot.
    int64_t slot = -1;
    // For a b that is not finite: those of the step's inputs at that cell that are
    // not finite either, which b was assembled from. Read under the lock, with the
    // check; named once the GIL is back.
    int inputs = 0;
    // Two entries are enough, as check_system() looks at flow and H0 only; the first `inputs` of
    // them are filled.
    const char *input[2] = {nullptr, nullptr};
    double input_value[2] = {0.0, 0.0};
    double value = 0.0;   // coefficient: K of the slot, and the cell it names, read under the lock
    int32_t other = -1;
};

// Needs the GIL, as it builds Python text and errors. It runs after the lock is released, when
// another thread may have written the arrays again, so coefficients and input values come from the
// refusal and not from the network.
[[noreturn]] void raise(const Network &net, const Refusal &r) {
    switch (r.kind) {
    case Refusal::index: raise_index(net, r.failure);
    case Refusal::non_finite: {
        std::string from;
        for (int k = 0; k < r.inputs; ++k)
            from += std::string(k ? " and " : ", from ") + "the " + r.input[k] + " = " + repr_float(r.input_value[k]);
        // With both inputs bad the text reads, for example, "b of cell 7 is not finite (NaN or
        // infinite), from the flow = nan and the H0 = inf that the last assemble() had for it: the
        // system cannot be solved".
        if (r.inputs) from += " that the last assemble() had for it";
        throw_typed(PyExc_FloatingPointError, std::string(r.what) + " of " + cell_name(net, r.cell) +
                                                  " is not finite (NaN or infinite)" + from +
                                                  ": the system cannot be solved");
    }
    case Refusal::asymmetric: {
        const multigrid::SetupStatus &b = r.build;
        std::string text = "the link " + cell_name(net, b.cell) + " -> " + cell_name(net, b.other) +
                           " has K = " + repr_float(b.forward);
        // A missing return link is told apart from one entered with another coefficient, as the
        // user has to mend them differently: the first lacks a slot, the second has a wrong number
        // in it.
        if (b.backward_missing)
            text += ", but " + cell_name(net, b.other) + " has no link to " + cell_name(net, b.cell) + " (K = 0.0)";
        else
            text += ", but " + cell_name(net, b.other) + " -> " + cell_name(net, b.cell) + " has K = " +
                    repr_float(b.backward);
        throw py::value_error(text + ": CG needs each link entered both ways with the same coefficient");
    }
    case Refusal::outside: {
        // Splits the flat position into row and slot: with 4 links a cell, position 13 is row 3,
        // slot 1. The 1 in place of zero links keeps the division and the remainder defined.
        const int64_t cell = r.slot / (net.n_links ? net.n_links : 1), slot = r.slot % (net.n_links ? net.n_links : 1);
        throw_typed(PyExc_IndexError,
                    "indices[" + std::to_string(cell) + ", " + std::to_string(slot) + "] of " +
                        cell_name(net, cell) +
                        " was written while the network was being solved, and is neither -1 nor a cell 0 .. " +
                        std::to_string(net.n_global - 1) + "; x is left as it was before " + r.method + "()");
    }
    case Refusal::stale: raise_stale(r.what);
    // Here slot is the size of the connected part and not a position, so it must not be split into
    // row and slot.
    case Refusal::floating: raise_floating(net, r.cell, r.slot);
    case Refusal::coefficient: {
        // The same split as for outside. The value and the neighbour were copied under the lock,
        // so the message names what was refused even if the slot has been written since.
        const int64_t L = net.n_links ? net.n_links : 1, cell = r.slot / L, slot = r.slot % L;
        throw py::value_error("K[" + std::to_string(cell) + ", " + std::to_string(slot) + "] = " +
                              repr_float(r.value) + " of the link " + cell_name(net, cell) + " -> " +
                              cell_name(net, r.other) +
                              " is negative or not finite: CG needs every K of a free cell finite and >= 0");
    }
    case Refusal::jacobian: {
        std::string name = r.what;
        // Only offdiagonal has a slot to name; diagonal, rhs and x keep the bare name, and the
        // cell follows in the message.
        if (r.slot >= 0) {
            const int64_t L = net.n_links ? net.n_links : 1;
            name += "[" + std::to_string(r.slot / L) + ", " + std::to_string(r.slot % L) + "]";
        }
        throw_typed(PyExc_FloatingPointError, name + " of " + cell_name(net, r.cell) + " is not finite (" +
                                                  repr_float(r.value) + "): the system cannot be solved");
    }
    case Refusal::zero_jacobi:
        throw py::value_error("the diagonal of " + cell_name(net, r.cell) +
                              ", with its links to itself, is 0.0: the Jacobi preconditioner divides by it");
    case Refusal::none: break;
    }
    // The function is declared noreturn, so running off its end would be undefined behaviour. A
    // call with kind none, which the callers rule out first, ends here instead.
    throw std::logic_error("no refusal");
}

// The checks every solve of the symmetric system makes, in this order, under the lock.
Refusal check_system(Network &net) {
    // Stops at the first refusal, so the order below decides which error a network with several
    // faults reports: coefficients, then values that are not finite, then neighbours.
    Refusal r;
    const multigrid::SystemView rows = rows_of(net);
    r.slot = multigrid::first_bad_coefficient(rows);
    // The search gives a negative position when every coefficient it looks at is acceptable.
    // Otherwise K and the neighbour are copied now, while the lock is held, for raise() to print
    // later.
    if (r.slot >= 0) {
        r.kind = Refusal::coefficient;
        r.value = net.K[r.slot];
        r.other = net.indices[r.slot];
        return r;
    }
    // Also sets r.what to the name of the array that holds the value, which both the message and
    // the test for "b" below rely on.
    r.cell = multigrid::first_non_finite(rows, &r.what);
    if (r.cell >= 0) {
        r.kind = Refusal::non_finite;
        // Compares the text, not the pointer. Only b is traced back, because it was computed from
        // the step's inputs, while the user can look at the diagonal and x directly.
        if (std::strcmp(r.what, "b") == 0) {
            const char *const names[2] = {"flow", "H0"};
            // Must stay in the order of names above: the same k picks the name and the array.
            const StepInput *const given[2] = {&net.step.flow, &net.step.H0};
            for (int k = 0; k < 2; ++k) {
                // Each input brings its own stride, so the cell's value lies at cell * stride: for
                // cell 7 that is element 7 with stride 1, and element 0 with stride 0.
                const double v = given[k]->data()[r.cell * given[k]->stride()];
                if (std::isfinite(v)) continue;
                r.input[r.inputs] = names[k];
                // The count goes up only after the value is stored, so name and value share a
                // position and a finite flow leaves no gap before a bad H0.
                r.input_value[r.inputs++] = v;
            }
        }
        return r;
    }
    r.failure = check_neighbours(net);
    if (r.failure.kind != Failure::none) r.kind = Refusal::index;
    return r;
}

// Makes the hierarchy at its first use, so a network never solved this way carries none. Call it
// under the lock: two threads could otherwise each make one. After it net.hierarchy is not null,
// which solve_cg() relies on.
KeptHierarchy &hierarchy_of(Network &net) {
    if (!net.hierarchy) net.hierarchy = std::make_shared<KeptHierarchy>();
    return *net.hierarchy;
}

// How a solve may keep the hierarchy's aggregates: "auto" where only the diagonal
// changed, "aggregates" also where K did, with indices and fixed as at the build;
// "keep" keeps its levels as they are on those indices and fixed.
enum class Reuse { automatic, aggregates, keep };

Reuse reuse_argument(py::handle value) {
    // Anything that is not a str becomes the empty name, matches none of the three and reaches the
    // error below, which shows the value as it was given.
    const std::string name = py::isinstance<py::str>(value) ? value.cast<std::string>() : "";
    if (name == "auto") return Reuse::automatic;
    if (name == "aggregates") return Reuse::aggregates;
    if (name == "keep") return Reuse::keep;
    throw py::value_error("reuse must be \"auto\", \"aggregates\" or \"keep\", got " +
                          py::repr(value).cast<std::string>());
}

// Builds, updates or reuses the hierarchy, whichever the change since the last build
// asks for: a new dt or C changes the diagonal only, and keeps the aggregates; with
// Reuse::aggregates so does a new K on the indices and fixed cells of the build.
multigrid::SetupStatus prepare(Network &net, bool amg, Reuse reuse) {
    // Call it under the lock, after the neighbours were checked. The arrays are hashed afresh at
    // every call, so a change is found whichever way it was written, at the price of a pass over
    // indices, K and fixed.
    KeptHierarchy &h = hierarchy_of(net);
    const uint64_t structure = structure_of(net);
    const multigrid::SystemView rows = rows_of(net);
    // Where nothing has to be built this is returned as it stands, and the caller takes it for
    // success: it refuses only on outside and asymmetric.
    multigrid::SetupStatus b;
    if (!amg) {
        // Without multigrid the hierarchy itself is not needed, only the knowledge that the links
        // are symmetric, and that holds for as long as the structure is the same. A new dt or C
        // therefore costs no second check.
        if (h.symmetric && h.checked == structure) return b;
        // A build checks the links too, and is as cheap as the check alone would be
        // for the sizes where CG without multigrid is worth running.
        multigrid::Hierarchy probe;
        multigrid::Options o;
        // One level and no direct solve keep the probe to little more than the link check. It is
        // dropped on return, and the kept hierarchy in h.amg is not touched.
        o.direct_cells = 0;
        o.max_levels = 1;
        b = probe.build(rows, o);
        // Only a success is remembered, so an asymmetric network is checked and refused again at
        // each call until its links change.
        if (b.status == multigrid::SetupStatus::ok) {
            h.symmetric = true;
            h.checked = structure;
        }
        return b;
    }
    // Hashed apart from the structure, so that a change of the diagonal alone can be recognised.
    const uint64_t values = multigrid::fingerprint(net.diagonal, net.cells() * sizeof(double), 7);
    // Nothing the hierarchy was built from has changed, so every reuse mode takes it as it is.
    // This is the usual path for repeated solves, and it comes before the pattern is hashed.
    if (h.built && h.structure == structure && h.values == values) {
        ++h.reuses;
        return b;
    }
    const uint64_t pattern = pattern_of(net);
    if (reuse == Reuse::keep && h.built && h.pattern == pattern) {
        // The levels stay as they are, and so does what they were built from. The new
        // K is not checked for symmetry (a check costs what a solve step does): CG
        // judges its residual on x itself, so an asymmetric K shows as a solve that does
        // not converge, not as a wrong answer.
        ++h.reuses;
        // As structure and values still describe the build, a later "auto" solve compares with
        // what the levels really hold, and recomputes them instead of taking them for current.
        return b;
    }
    // Three cases: a new dt leaves structure equal, so the aggregates stay in any mode; a new K
    // changes structure but not pattern, so they stay with "aggregates" and go with "auto"; a
    // changed neighbour or fixed cell changes both, so all is built anew. "keep" gets here with a
    // built hierarchy only when the pattern has changed, and then builds too.
    const bool keep = h.built && (h.structure == structure ||
                                  (reuse != Reuse::automatic && h.pattern == pattern));
    const auto start = std::chrono::steady_clock::now();
    // Cleared before the levels are touched: if the setup throws, for want of memory say, the next
    // solve does not take half-made levels for a finished hierarchy.
    h.built = false;
    // Set by update_values() when it had to build anew although an update was asked for.
    bool rebuilt = false;
    b = keep ? h.amg.update_values(rows, multigrid::Options(), &rebuilt) : h.amg.build(rows, multigrid::Options());
    h.setup_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A refused setup leaves no levels behind and gives their memory back. built stays false, so
    // the next call builds from scratch.
    if (b.status != multigrid::SetupStatus::ok) {
        h.amg = multigrid::Hierarchy();
        return b;
    }
    h.built = true;
    // The hashes were taken before the setup read the arrays. If one is written in between, its
    // hash no longer matches at the next solve, and the levels are recomputed then.
    h.structure = structure;
    h.values = values;
    h.pattern = pattern;
    // A successful setup also counts as the symmetry check, so a later solve with "jacobi" or None
    // on the same structure skips the probe above.
    h.symmetric = true;
    h.checked = structure;
    // The conditional picks which counter goes up. An update that turned into a build counts as a
    // build, so coarse_updates counts only setups that kept their aggregates.
    ++(keep && !rebuilt ? h.updates : h.builds);
    return b;
}

// rtol, atol, maxiter and the preconditioner's name, as solve_cg and solve_bicgstab
// take them.
multigrid::CGOptions krylov_options(double rtol, double atol, int64_t maxiter, py::handle preconditioner) {
    // Runs before the GIL is released, as it reads Python objects and raises Python errors. The
    // options are filled in only after every check has passed.
    multigrid::CGOptions options;
    if (preconditioner.is_none()) {
        options.preconditioner = multigrid::CGOptions::none;
    } else {
        // As in reuse_argument(), a value that is not a str becomes the empty name and is refused
        // below with its own repr.
        const std::string name = py::isinstance<py::str>(preconditioner) ? preconditioner.cast<std::string>() : "";
        if (name == "amg") options.preconditioner = multigrid::CGOptions::amg;
        else if (name == "jacobi") options.preconditioner = multigrid::CGOptions::jacobi;
        else
            throw py::value_error("preconditioner must be \"amg\", \"jacobi\" or None, got " +
                                  py::repr(preconditioner).cast<std::string>());
    }
    // Quiet comparisons: a NaN argument is refused without a floating-point exception.
    if (!std::isgreaterequal(rtol, 0.0)) throw py::value_error("rtol must be a number >= 0, got " + repr_float(rtol));
    // The negated comparison also refuses NaN, for which isgreaterequal is false; a plain atol <
    // 0.0 would let it through. Zero is allowed, and leaves the bound to rtol alone.
    if (!std::isgreaterequal(atol, 0.0)) throw py::value_error("atol must be a number >= 0, got " + repr_float(atol));
    if (maxiter < 0) throw py::value_error("maxiter must not be negative, got " + std::to_string(maxiter));
    options.rtol = rtol;
    options.atol = atol;
    options.maxiter = maxiter;
    return options;
}

// Under the lock, after check_system: the assembled symmetric system is current and
// has a unique solution, and the hierarchy is ready for it where `amg`.
Refusal check_and_prepare(Network &net, bool amg, Reuse reuse) {
    Refusal refusal;
    // K and the diagonal must be of the same step: the system CG solves pairs them.
    const char *stale = stale_array(net);
    // Asked first, because the checks after it reason about the assembled system, which an array
    // changed since assemble() no longer matches.
    if (stale != nullptr) {
        refusal.kind = Refusal::stale;
        refusal.what = stale;
        return refusal;
    }
    int64_t size = 0;
    // Without a fixed cell or storage the rows of such a part sum to zero: adding one constant to
    // all its x changes no residual. The matrix is then singular and the solution not unique, so
    // it is refused before any hierarchy is built.
    const int32_t cell = floating_part(net, &size);
    if (cell >= 0) {
        refusal.kind = Refusal::floating;
        refusal.cell = cell;
        // The size of the part travels in slot; raise() hands it to raise_floating().
        refusal.slot = size;
        return refusal;
    }
    // Last, as it is the costly step and changes what the network keeps.
    const multigrid::SetupStatus b = prepare(net, amg, reuse);
    if (b.status == multigrid::SetupStatus::outside) {
        // The neighbours passed their check moments ago, so a bad one found by the setup was
        // written by another thread in the meantime: the lock does not stop writes through the
        // numpy arrays.
        refusal.kind = Refusal::outside;
        refusal.slot = b.slot;
    } else if (b.status == multigrid::SetupStatus::asymmetric) {
        refusal.kind = Refusal::asymmetric;
        refusal.build = b;
    }
    return refusal;
}

// Declared ahead because solve_cg() comes before its definition; both solvers share it.
CGResult result_of(multigrid::CGOutcome &outcome);

CGResult solve_cg(Network &net, py::object rtol_value, py::object atol_value, py::object maxiter_value,
                  py::object preconditioner, py::object reuse_value) {
    // The arguments arrive as plain objects and are converted here, so that errors carry the
    // argument's name. All of this happens before the lock is taken, and a bad argument leaves the
    // network as it was.
    const double rtol = real_argument(rtol_value, "rtol");
    const double atol = real_argument(atol_value, "atol");
    const int64_t maxiter = integer_argument(maxiter_value, "maxiter", std::numeric_limits<int64_t>::max());
    refuse_block(net, "solve_cg");
    require_assembled(net);
    const multigrid::CGOptions options = krylov_options(rtol, atol, maxiter, preconditioner);
    const Reuse reuse = reuse_argument(reuse_value);

    // Declared outside the block, as they carry its result to the code that runs with the GIL
    // held.
    Refusal refusal;
    multigrid::CGOutcome outcome;
    {
        // The order matters. The GIL is released before waiting for the lock: a thread that waited
        // with the GIL held could block a lock holder that needs the GIL to go on. At the end of
        // the block the lock goes first, then the GIL comes back.
        py::gil_scoped_release nogil;
        Lock lock(net);
        // Each step runs only if the one before refused nothing, and no Python error may be raised
        // in here: a refusal is noted and turned into one after the block.
        refusal = check_system(net);
        if (refusal.kind == Refusal::none)
            refusal = check_and_prepare(net, options.preconditioner == multigrid::CGOptions::amg, reuse);
        if (refusal.kind == Refusal::none) {
            // The hierarchy exists by now whatever the preconditioner, as prepare() makes it on
            // both its paths. For "jacobi" and None its levels may never have been built, and the
            // options tell cg() which preconditioner to use.
            outcome = multigrid::cg(rows_of(net), &net.hierarchy->amg, options);
            // A neighbour written outside the cells during the iterations ends the solve and
            // becomes an IndexError rather than a result.
            if (outcome.reason == multigrid::CGOutcome::outside) {
                refusal.kind = Refusal::outside;
                refusal.slot = outcome.outside_slot;
            }
        }
    }
    // The lock is released and the GIL held again, as raise() requires.
    if (refusal.kind != Refusal::none) raise(net, refusal);
    return result_of(outcome);
}

// Takes the outcome by reference and moves its history out instead of copying it, so call it once
// per outcome.
CGResult result_of(multigrid::CGOutcome &outcome) {
    CGResult result;
    result.iterations = outcome.iterations;
    result.residual = outcome.residual;
    result.initial_residual = outcome.initial;
    // Derived from the reason, so the flag and the text cannot disagree.
    result.converged = outcome.reason == multigrid::CGOutcome::converged;
    result.reason = reason_name(outcome.reason);
    result.history = std::move(outcome.history);
    return result;
}

// The arrays of the system solve_bicgstab is given, as float64 C arrays of the
// network's shapes, held for the solve.
struct Jacobian {
    // The members own references: they keep the buffers alive while the solve reads them through
    // raw pointers without the GIL. Dropping a reference needs the GIL, so the object must outlive
    // the block that releases it.
    py::array diagonal, offdiagonal, rhs;
};

Jacobian jacobian_arrays(const Network &net, py::handle diagonal, py::handle offdiagonal, py::handle rhs) {
    // Conversion and checks of shape and dtype are left to the Python helper. After the first call
    // the import is only a lookup of the loaded module.
    py::object checked = py::module_::import("qvt._arrays").attr("checked");
    const py::tuple cells = py::make_tuple(net.n_cells), slots = py::make_tuple(net.n_cells, net.n_links);
    // A view of the network's own memory (its x given as rhs, say) would change under
    // the solve: such an array is copied.
    const char *first = static_cast<const char *>(net.block.memory), *last = first + net.block.bytes;
    // Gives an array of the asked shape whose memory lies outside the network's block. The name is
    // passed along for the helper's error messages.
    auto take = [&](const char *name, py::handle value, const py::tuple &shape) {
        py::array a = checked(name, value, "f", shape).cast<py::array>();
        const char *p = static_cast<const char *>(a.data());
        // The usual overlap test for half-open ranges: an array from byte 200 to 280 of a
        // 1000-byte block starts before the block's end and ends after its start, so it is copied,
        // while one that starts exactly at byte 1000 is not. Without the copy, an rhs that is the
        // network's x would be overwritten as the solve updates x.
        if (p < last && p + a.nbytes() > first) a = a.attr("copy")().cast<py::array>();
        return a;
    };
    Jacobian j;
    // The three are taken in this order, so the first bad one is the one reported.
    j.diagonal = take("diagonal", diagonal, cells);
    j.offdiagonal = take("offdiagonal", offdiagonal, slots);
    j.rhs = take("rhs", rhs, cells);
    return j;
}

// Pairs the caller's values with the network's own indices, x and fixed: slot s of a row of
// offdiagonal belongs to the neighbour in slot s of indices. The pointers are borrowed, so `j`
// must outlive the view, and x is the network's own array, where the solution ends up.
multigrid::GeneralView general_view(Network &net, const Jacobian &j) {
    return {net.n_cells,
            net.n_links,
            net.indices,
            static_cast<const double *>(j.diagonal.data()),
            static_cast<const double *>(j.offdiagonal.data()),
            static_cast<const double *>(j.rhs.data()),
            net.x,
            net.fixed};
}

// Under the lock: the neighbours, then the values of the given system.
Refusal check_jacobian(Network &net, const multigrid::GeneralView &view) {
    // Unlike check_system() this looks at the neighbours first, and only then at the values.
    Refusal r;
    r.failure = check_neighbours(net);
    if (r.failure.kind != Failure::none) {
        r.kind = Refusal::index;
        return r;
    }
    // Gives the cell, the array's name and, for offdiagonal, the flat slot; slot stays negative
    // for the arrays that have one value a cell.
    r.cell = multigrid::first_non_finite(view, &r.what, &r.slot);
    if (r.cell >= 0) {
        r.kind = Refusal::jacobian;
        // Made a std::string so that the comparisons below are of text and not of pointers.
        const std::string what = r.what;
        // Copies the offending number while the lock is held. x is what remains when the other
        // three are ruled out.
        r.value = r.slot >= 0                ? view.offdiagonal[r.slot]
                  : what == "diagonal"       ? view.diagonal[r.cell]
                  : what == "rhs"            ? view.rhs[r.cell]
                                             : view.x[r.cell];
    }
    return r;
}

// BiCGSTAB with the preconditioner the options name, under the lock, on checked
// arrays (and for amg a prepared hierarchy). Its vectors are kept with the hierarchy.
multigrid::CGOutcome run_bicgstab(Network &net, const multigrid::GeneralView &view,
                                  const multigrid::CGOptions &options, Refusal &refusal) {
    // May be the first use of the hierarchy, as with "jacobi" or None nothing was prepared before;
    // only its vectors are then used.
    KeptHierarchy &h = hierarchy_of(net);
    multigrid::BiCGSTABVectors &w = h.bicgstab;
    // Readies the kept vectors for this network's size, so that repeated solves need not allocate
    // them anew.
    w.prepare(net.n_cells);
    const multigrid::SystemView rows = rows_of(net);
    multigrid::CGOutcome outcome;
    if (options.preconditioner == multigrid::CGOptions::amg) {
        // BiCGSTAB's recurrences rest on one linear M: K-cycles, which vary, stall it.
        multigrid::MultigridPreconditioner M(h.amg, rows, w.cycle.data(), true);
        // Each branch makes its own call because the three preconditioners are different types,
        // and each lives only as long as its branch.
        outcome = multigrid::bicgstab(view, M, options, w);
    } else if (options.preconditioner == multigrid::CGOptions::jacobi) {
        w.jii.resize(net.cells());
        // The neighbours were checked just before, under the same lock.
        multigrid::GeneralOperator(view).diagonal(w.jii.data());
        // The diagonal here includes the cell's links to itself: a diagonal of 4.0 with a self
        // link of -4.0 gives 0.0 and is refused, though neither number is zero. Fixed cells are
        // skipped, as they have no equation. The lowest such cell is named.
        for (int32_t i = 0; i < net.n_cells; ++i)
            if (!net.fixed[i] && w.jii[i] == 0.0) {
                refusal.kind = Refusal::zero_jacobi;
                refusal.cell = i;
                // Leaves before any iteration, so x is untouched. The outcome is still empty, and
                // the caller must look at the refusal first.
                return outcome;
            }
        multigrid::JacobiPreconditioner M(rows, w.jii.data());
        outcome = multigrid::bicgstab(view, M, options, w);
    } else {
        multigrid::NoPreconditioner M(net.n_cells);
        outcome = multigrid::bicgstab(view, M, options, w);
    }
    if (outcome.reason == multigrid::CGOutcome::outside) {
        refusal.kind = Refusal::outside;
        refusal.slot = outcome.outside_slot;
        // Names this solve in the message, whose default is solve_cg.
        refusal.method = "solve_bicgstab";
    }
    return outcome;
}

CGResult solve_bicgstab(Network &net, py::object diagonal, py::object offdiagonal, py::object rhs,
                        py::object rtol_value, py::object atol_value, py::object maxiter_value,
                        py::object preconditioner, py::object reuse_value) {
    const double rtol = real_argument(rtol_value, "rtol");
    const double atol = real_argument(atol_value, "atol");
    const int64_t maxiter = integer_argument(maxiter_value, "maxiter", std::numeric_limits<int64_t>::max());
    refuse_block(net, "solve_bicgstab");
    const multigrid::CGOptions options = krylov_options(rtol, atol, maxiter, preconditioner);
    const Reuse reuse = reuse_argument(reuse_value);
    // Decides how much is asked of the network: with multigrid it must pass all the checks of
    // solve_cg(), otherwise only its neighbours and x matter, next to the arrays given here.
    const bool amg = options.preconditioner == multigrid::CGOptions::amg;
    // The multigrid is that of the assembled symmetric system.
    if (amg) require_assembled(net);
    // Made while the GIL is held and declared outside the block below, so the references are
    // dropped only once it is held again.
    const Jacobian arrays = jacobian_arrays(net, diagonal, offdiagonal, rhs);

    Refusal refusal;
    multigrid::CGOutcome outcome;
    {
        py::gil_scoped_release nogil;
        Lock lock(net);
        // Made under the lock from arrays that stay alive until the function returns.
        const multigrid::GeneralView view = general_view(net, arrays);
        refusal = check_jacobian(net, view);
        // The given system was checked above; this checks the assembled one, from which the
        // preconditioner is made. Each step overwrites the refusal only when it is still none, so
        // the first one found is kept.
        if (refusal.kind == Refusal::none && amg) refusal = check_system(net);
        if (refusal.kind == Refusal::none && amg) refusal = check_and_prepare(net, true, reuse);
        if (refusal.kind == Refusal::none) outcome = run_bicgstab(net, view, options, refusal);
    }
    // Comes before the outcome is used, as a refused solve leaves it empty or cut short.
    if (refusal.kind != Refusal::none) raise(net, refusal);
    return result_of(outcome);
}

py::array residual(Network &net) {
    refuse_block(net, "residual");
    require_assembled(net);
    // The result is allocated, and its raw pointer taken, while the GIL is held; the rows are then
    // written without it through that pointer. No other thread can see the array yet.
    py::array_t<double> out(static_cast<py::ssize_t>(net.n_cells));
    double *r = out.mutable_data();
    Failure failure;
    // Stays -1 unless a neighbour turns out to lie outside the cells while the rows are formed.
    int64_t outside = -1;
    const char *stale = nullptr;
    {
        py::gil_scoped_release nogil;
        Lock lock(net);
        // The neighbours come first, as the rows read x through them. When they or the stale check
        // fail, the rows are not formed and the new array is simply dropped.
        failure = check_neighbours(net);
        if (failure.kind == Failure::none) stale = stale_array(net);
        if (failure.kind == Failure::none && stale == nullptr)
            outside = multigrid::residual(net.n_cells, net.n_links, net.indices, net.K, net.diagonal, net.b, net.x,
                                       net.fixed, r);
    }
    if (failure.kind != Failure::none) raise_index(net, failure);
    if (stale != nullptr) raise_stale(stale);
    // Only a write by another thread between the check and the rows can lead here.
    if (outside >= 0) {
        Refusal refusal;
        refusal.kind = Refusal::outside;
        refusal.slot = outside;
        raise(net, refusal);
    }
    // The local is an array_t<double> and the return type py::array, so the move hands over the
    // reference without touching its count.
    return std::move(out);
}

py::dict multigrid_info(Network &net) {
    // Filled with plain C++ values under the lock and turned into Python objects only afterwards,
    // as those cannot be made without the GIL.
    std::vector<std::pair<int64_t, int64_t>> sizes;
    double complexity = 1.0, seconds = 0.0;
    int64_t builds = 0, updates = 0, reuses = 0;
    std::size_t bytes = 0, vector_bytes = 0;
    bool direct = false;
    {
        py::gil_scoped_release nogil;
        Lock lock(net);
        // Does not go through hierarchy_of(): asking for information must not create a hierarchy,
        // so a network never solved reports the defaults above.
        if (net.hierarchy) {
            const KeptHierarchy &h = *net.hierarchy;
            builds = h.builds;
            updates = h.updates;
            reuses = h.reuses;
            seconds = h.setup_seconds;
            // The counters and the time above are reported even after a refused setup; sizes and
            // memory only while there are levels to describe.
            if (h.built) {
                complexity = h.amg.operator_complexity();
                bytes = h.amg.bytes() + h.bicgstab.bytes();
                // A part of bytes and not an addition to it: the vectors of BiCGSTAB are in both
                // sums.
                vector_bytes = h.amg.work.bytes() + h.bicgstab.bytes();
                direct = h.amg.direct_at_bottom;
                // Read under the lock: a solve in another thread may rebuild it.
                sizes.emplace_back(h.amg.fine_cells, h.amg.fine_links);
                for (const multigrid::Level &l : h.amg.levels) {
                    // A coarse level stores one diagonal entry a cell besides its links, so 100
                    // cells with 400 links count as 500 entries.
                    sizes.emplace_back(l.n, l.n + l.links());
                }
            }
        }
    }
    py::list levels;
    for (const auto &s : sizes) levels.append(py::make_tuple(s.first, s.second));
    py::dict d;
    d["levels"] = levels;
    d["operator_complexity"] = complexity;
    d["setup_seconds"] = seconds;
    d["builds"] = builds;
    d["coarse_updates"] = updates;
    d["reuses"] = reuses;
    d["bytes"] = bytes;
    d["vector_bytes"] = vector_bytes;
    d["direct_bottom"] = direct;
    return d;
}

}  // namespace

// Forms the residual from K and the diagonal, and stores no row. It takes neither the lock nor the
// GIL itself, so holding the lock is the caller's business.
double residual_norm(Network &net) {
    // Squared and summed as each row is formed, in row order. A neighbour written
    // outside the cells between the sweeps' check and here stops the rows there, as the
    // sweep itself would have stopped: the norm is then of the rows read.
    double sum = 0.0;
    multigrid::residual_rows<false, true>(net.n_cells, net.n_links, nullptr, net.indices, net.K, net.diagonal, net.b, net.x,
                                          net.fixed, [&sum](int32_t, double v) { sum += v * v; });
    return std::sqrt(sum);
}

// The same sum for the rows as assembled: the coefficients come from A instead of K, and the first
// template argument selects that form. It takes no lock either.
double assembled_residual_norm(Network &net) {
    double sum = 0.0;
    multigrid::residual_rows<true, true>(net.n_cells, net.n_links, nullptr, net.indices, net.A, net.diagonal, net.b,
                                         net.x, net.fixed, [&sum](int32_t, double v) { sum += v * v; });
    return std::sqrt(sum);
}

void bind_multigrid(py::module_ &m, py::class_<Network> &network) {
    // Registered before the methods below that return it, so that their generated signatures show
    // the Python name. No constructor is bound: Python gets these objects from the solves only,
    // and cannot write their fields.
    py::class_<CGResult>(m, "CGResult", R"doc(
What Network.solve_cg() did; and Network.solve_bicgstab(), with f - J x for rhs - S x,
its steps for the iterations, and its own "breakdown" (see there).

iterations:       CG iterations run
residual:         2-norm of rhs - S x at the final x, computed from x itself (flow units)
initial_residual: the same at the start
converged:        True when residual <= max(rtol * ||rhs||, atol)
reason:           "converged"; "max iterations"; "stagnated": the residual of x has
                  stopped falling, at the rounding floor (at most about
                  2.2e-16 ||S|| ||x||),
                  and x is the best iterate seen (see solve_cg); "breakdown": S is shown
                  not positive definite (a non-positive S_ii, or p'Sp <= 0 with p'Sp
                  formed as a sum of terms of one sign); "preconditioner failed": z'r <= 0
                  or not finite, z the preconditioned residual: the preconditioner failed,
                  not S, and x is the last iterate; "non-finite": a NaN or infinity arose,
                  x is as on entry
history:          numpy array of iterations + 1 residual norms, the initial one first:
                  the recurrence's, but the residual of x itself where CG formed it to
                  decide that it had converged)doc")
        .def_readonly("iterations", &CGResult::iterations, "Number of CG iterations run.")
        .def_readonly("residual", &CGResult::residual,
                      "2-norm of rhs - S x at the final x, recomputed from x (not the recurrence).")
        .def_readonly("initial_residual", &CGResult::initial_residual, "2-norm of rhs - S x at the start.")
        .def_readonly("converged", &CGResult::converged, "Whether the recomputed residual meets the bound.")
        .def_readonly("reason", &CGResult::reason,
                      "\"converged\", \"max iterations\", \"stagnated\", \"breakdown\", "
                      "\"preconditioner failed\" or \"non-finite\".")
        .def_property_readonly(
            "history", [](const CGResult &r) { return py::array_t<double>(r.history.size(), r.history.data()); },
            "Residual norm before the first iteration and after each one, as a new numpy array.")
        .def("__repr__", [](const CGResult &r) {
            // Numbers go through Python's repr, so a residual that is nan or inf prints as Python
            // would print it, and the reason appears quoted.
            return "CGResult(iterations=" + std::to_string(r.iterations) + ", residual=" + repr_float(r.residual) +
                   ", initial_residual=" + repr_float(r.initial_residual) +
                   ", converged=" + (r.converged ? "True" : "False") + ", reason=" +
                   py::repr(py::str(r.reason)).cast<std::string>() + ")";
        });

    // The GIL is released inside the functions and not by a call guard here, because they first
    // convert their arguments and may raise, which needs it. The defaults below are the ones users
    // see; the C++ functions have none.
    network
        .def("solve_cg", &solve_cg, py::arg("rtol") = 1e-8, py::arg("atol") = 0.0, py::arg("maxiter") = 500,
             py::arg("preconditioner") = "amg", py::kw_only(), py::arg("reuse") = "auto", R"doc(
Solves the assembled system by preconditioned conjugate gradients, from the current x.

The system is the symmetric one in flow units, over the cells that are not fixed:
S = diag(diagonal) (I + A), that is S_ii = diagonal_i minus the K of any links of a
cell to itself and S_ij = -(sum of K over the slots of i naming j); its right-hand
side rhs = diagonal * b plus K_ij x_j for every link to a fixed cell j. Fixed cells
keep their x to the bit. Stops when ||rhs - S x||_2 <= max(rtol * ||rhs||_2, atol),
judged on the residual recomputed from x; a zero rhs gives x = 0 after 0 iterations.

Rounding bounds the residual that can be reached: at most about 2.2e-16 ||S|| ||x||_2
(||S|| is at most twice the largest S_ii; measured stalls lay at 0.006 to 0.96 times
that). Below it the recurrence keeps falling while the residual of x stays at the
floor: the residual of x is also formed every 25 iterations, and once it has not gone
below its best for 200 iterations while the recurrence has fallen below half of it,
CG stops with reason "stagnated" (converged False), x the best iterate seen and
residual its residual. Solves that are slow but still progress keep going.

Where the K of the links between free cells span more than 1e12 (largest over smallest
positive), S x is formed in differences, s_i x_i + sum_j K_ij (x_i - x_j) with s_i the
storage term, and p'Sp as a sum of terms of one sign, so that the flows of the weak
links are not lost in the rounding of the strong ones; and the hierarchy coarsens every
level by pairs of cells whose two-grid quality is at most 6, with plain (unsmoothed)
interpolation and coarse diagonals formed as storage plus links.

preconditioner: "amg" (default) smoothed-aggregation multigrid: one symmetric
Gauss-Seidel sweep each way on the finest level, and each coarse level solved by a
K-cycle (two steps of flexible CG preconditioned by that level's own cycle, whose
smoother sweeps each way before and after the coarser correction), down to a dense
Cholesky factor; CG takes its flexible (Polak-Ribiere) form, as the K-cycles make the
preconditioner vary from step to step. The hierarchy is kept by the network and rebuilt
only when indices, K or fixed changed since it was built (a new dt or C recomputes its
values only: see multigrid_info()). "jacobi" the diagonal of S; None plain CG.

reuse (keyword only): "auto" (default) as above; "aggregates" keeps the aggregates
also when K changed, as long as indices and fixed are those of the build, and
recomputes every level's values from the new K and diagonal (counted in
multigrid_info()'s coarse_updates): for the outer iterations of a nonlinear model,
whose conductances change with the heads. It builds anew where the contrast of K
has crossed 1e12 since, whose hierarchy is coarsened otherwise. "keep" takes the
hierarchy as it stands, its levels not recomputed, whatever K, C or dt did since, as
long as indices and fixed are those of its build (else as "aggregates"; counted in
reuses): a preconditioner for a system near the one it was built for, the finest
level's smoothing on the current one. K is then not checked for symmetry: CG judges
its residual on x itself, so an asymmetric K shows as a solve that does not
converge, not as a wrong answer.

Releases the GIL and holds the network's lock. Returns a CGResult; a result is never
"converged" unless its recomputed residual meets the bound. When a NaN or infinity
arises, x is left as it was on entry (reason "non-finite").

Raises, leaving every array as it was: ValueError naming the slot and its cells when
K of a used slot of a free row is negative or not finite ("K[12, 3] = -1.0 of the link
cell 12 -> cell 13 is negative or not finite: ..."); FloatingPointError naming the
cell when diagonal, b or x holds a NaN or infinity, and for a b the flow or H0 of the
last assemble() it came from where that was not finite; IndexError for a neighbour
that is neither -1 nor a cell; RuntimeError "K changed since the last assemble(): call
assemble() again" (or C, fixed, indices) when one of those arrays is no longer what
the last assemble() read; ValueError "cells of the connected part holding cell 0
(100 cells) have no fixed cell and no storage (C = 0): ..." when the steady state is
not unique; ValueError naming both cells and both coefficients when a link
between free cells is not entered both ways with the same K; ValueError for an unknown
preconditioner or reuse, or a negative rtol, atol or maxiter; RuntimeError "assemble() first";
ValueError on a block network.)doc")
        .def("solve_bicgstab", &solve_bicgstab, py::arg("diagonal"), py::arg("offdiagonal"), py::arg("rhs"),
             py::arg("rtol") = 1e-8, py::arg("atol") = 0.0, py::arg("maxiter") = 500,
             py::arg("preconditioner") = "amg", py::kw_only(), py::arg("reuse") = "auto", R"doc(
Solves a non-symmetric system on the network's links by BiCGSTAB, from the current x.

Over the cells that are not fixed:
    diagonal[i] * x[i] + sum_s offdiagonal[i, s] * x[indices[i, s]] = rhs[i],
the slots s of row i up to its -1 (a slot naming the cell itself adds to its
diagonal); diagonal and rhs are (n_cells,), offdiagonal (n_cells, n_links) like K,
all float64 (or real values that convert without loss). Fixed cells keep their x to
the bit, their terms in their neighbours' rows moving to the right-hand side f. Stops
when ||f - J x||_2 <= max(rtol * ||f||_2, atol), judged on the residual of x itself
(formed again where the recurrence says done, and every 25 steps, with "stagnated"
as solve_cg has it); a zero f gives x = 0 after 0 steps.

preconditioner: "amg" (default) the multigrid hierarchy solve_cg would use for the
network's assembled symmetric system, applied on the right, so the network is
assembled with a symmetric approximation of J (the Picard conductances of a Newton
step, say) and J passed here; the hierarchy is kept as for solve_cg (reuse likewise:
"auto", "aggregates" or "keep", see solve_cg) and shared with it; its coarse levels take one
cycle each (a V-cycle), not solve_cg's K-cycles, which vary from one application to
the next where BiCGSTAB's recurrences need one linear operator. "jacobi" the diagonal
of J with its links to itself; None plain BiCGSTAB; with these two the network need
not be assembled. An iteration is a whole BiCGSTAB step: two preconditioner
applications and two products with J.

Releases the GIL and holds the network's lock. Returns a CGResult, reason as solve_cg's
but "breakdown": the recurrence broke down (the shadow residual orthogonal to J M p,
or J M s zero) on the step right after a restart from the residual of x (a breakdown
later restarts from there).

Raises, leaving every array as it was: ValueError/TypeError for an array of another
shape or dtype ("offdiagonal must be a float64 array of shape (100, 4), got shape
(4, 100)"); IndexError for a neighbour that is neither -1 nor a cell, before solving
or (x handed back as on entry) when written during the solve; FloatingPointError
"offdiagonal[3, 1] of cell 3 is not finite (nan): ..." (also diagonal, rhs and x of
free cells, x of fixed cells); ValueError for the Jacobi preconditioner where a
diagonal with its self links is 0; with "amg" every refusal of solve_cg about the
assembled network (RuntimeError "assemble() first", a stale array, a link not
symmetric, ...); ValueError for an unknown preconditioner or reuse, a negative rtol,
atol or maxiter, and on a block network.)doc")
        .def("residual", &residual, R"doc(
Returns rhs - S x at the current x as a new (n_cells,) float64 array, in flow units
(see solve_cg), 0.0 at fixed cells. Works after any solve: its 2-norm is what
SolveResult.residual and CGResult.residual report. RuntimeError "K changed since the
last assemble(): call assemble() again" (or C, fixed, indices) when one of those
arrays is no longer what the last assemble() read.)doc")
        .def("multigrid_info", &multigrid_info, R"doc(
Returns a dict describing the multigrid hierarchy that solve_cg() keeps:

levels:              list of (cells, stored links) per level, the finest first; the
                     finest counts the unknowns' rows and their entries of S
operator_complexity: stored entries of all levels over those of the finest
setup_seconds:       time of the last build or update
builds:              how often the hierarchy was built from scratch
coarse_updates:      how often only its values were recomputed, keeping the
                     aggregates: the diagonal changed (a new dt or C), or with
                     reuse="aggregates" K too, on the indices and fixed of the build
reuses:              how often a solve used it unchanged (with reuse="keep" also for
                     another system on the same indices and fixed)
bytes:               memory the hierarchy holds, the work vectors of the solves included
direct_bottom:       whether the coarsest level is solved by a dense Cholesky factor

Empty levels and zero counts before the first solve_cg(preconditioner="amg").)doc");
}

}  // namespace qvt_core
