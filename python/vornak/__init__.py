"""Bayesian modelling by MCMC and purpose-built forecasting samplers, computed natively."""

from . import _vornak
from ._vornak import *  # noqa: F401,F403
from ._vornak import __version__  # noqa: F401

__all__ = list(_vornak.__all__)
