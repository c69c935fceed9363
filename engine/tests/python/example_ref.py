"""Smallest reference module, used by the test support's own test."""
import numpy as np


def double(x):
    return np.asarray(x) * 2
