#!/usr/bin/env bash
# Scaling-out tests on Debian's system Python: the MPI runs with Debian's petsc4py,
# mpi4py and Open MPI (mpiexec on the loopback), and the dask ensemble. Installs what
# it needs itself; run as root (CI is). With --install it installs Debian's packages
# only, so that a caller can do that before other work starts beside the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export DEBIAN_FRONTEND=noninteractive
{ apt-get update && apt-get install -y --no-install-recommends \
    python3-petsc4py python3-mpi4py openmpi-bin python3-dev \
    python3-venv python3-numpy python3-scipy g++ ; } >"$work/apt.log" 2>&1 ||
  { tail -30 "$work/apt.log"; exit 1; }
[ "${1:-}" = --install ] && exit 0

# Debian's petsc4py.pth looks under /usr/lib/petsc, a link that only the PETSc -dev
# packages make; without it, name the installed PETSc.
if [ -z "${PETSC_DIR:-}" ] && [ ! -e /usr/lib/petsc/lib/python3/dist-packages/petsc4py ]; then
  PETSC_DIR=$(ls -d /usr/lib/petscdir/petsc*/*-real 2>/dev/null | sort -V | tail -1)
  export PETSC_DIR
fi

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
. "$work/venv/bin/activate"
# petsc4py and mpi4py are built against Debian's numpy: keep it.
echo "numpy==$(python -c 'import numpy; print(numpy.__version__)')" >"$work/constraints.txt"
pip install -q -c "$work/constraints.txt" ".[test,ensemble]" >"$work/pip.log" 2>&1 ||
  { tail -30 "$work/pip.log"; exit 1; }

# Here the tests must run, not skip for want of their tools.
python -c 'import petsc4py.PETSc, mpi4py.MPI, distributed; print("PETSc", petsc4py.PETSc.Sys.getVersion(), "indices", petsc4py.PETSc.IntType.__name__)'
command -v mpiexec >/dev/null
if [ "$(id -u)" = 0 ]; then
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
fi
export OMPI_MCA_btl_tcp_if_include=lo OMPI_MCA_oob_tcp_if_include=lo
mpiexec -n 2 --oversubscribe python -c 'from mpi4py import MPI; c = MPI.COMM_WORLD; assert c.allreduce(1) == c.size == 2'

python -m pytest -q -p no:cacheprovider -rs tests/test_mpi.py tests/test_petsc_blocks.py tests/test_ensemble.py tests/test_readme.py
# The PETSc benchmark row on a small grid: that it runs here, not what it measures.
timeout 60 python bench/petsc_rows.py --quick
