"""Central finite differences for the dense, activation, softmax, embedding and loss tests, and the per-step
road of the recurrent layers."""
import numpy as np


def numeric_grad(f, arr, h=1e-6):
    """d f() / d arr by central differences; `arr` is changed in place and restored."""
    grad = np.zeros_like(arr, dtype=float)
    flat, gflat = arr.reshape(-1), grad.reshape(-1)
    for i in range(flat.size):
        keep = flat[i]
        flat[i] = keep + h
        up = f()
        flat[i] = keep - h
        down = f()
        flat[i] = keep
        gflat[i] = (up - down) / (2 * h)
    return grad


def per_step(cls):
    """A subclass whose step calls the class's own: the drivers then take the per-step road."""
    base_step = cls.step

    class PerStep(cls):
        def step(self, *args):
            return base_step(self, *args)
    return PerStep


NLL_OUTPUT = np.array([
    0.9476322568516703, 0.226547421131723, 0.5944201443911326, 0.42830868492969476, 0.76414068655387,
    0.00286059168094277, 0.3574236812873617, 0.9096948856639084, 0.4560809854582528, 0.9818027091583286,
    0.8673569904602182, 0.9860275114020933, 0.9232667066664217, 0.303693313961628, 0.8461034903175555,
]).reshape(1, 3, 1, 5)
NLL_TARGET = np.array([[[2, 1, 0, 0, 2]]])
