#!/usr/bin/python3
"""Writes a tiny ONNX model for the runtime link test: Y = X @ W + B.

X is a float input of shape [2, 3]; W ([3, 2]) and B ([2]) are stored in the
model, so the expected output can be worked out by hand in the test.

usage: make_model.py OUTPUT.onnx
"""
import sys

import onnx
from onnx import TensorProto, helper


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    w = helper.make_tensor("W", TensorProto.FLOAT, [3, 2], [1, 2, 3, 4, 5, 6])
    b = helper.make_tensor("B", TensorProto.FLOAT, [2], [0.5, -1])
    graph = helper.make_graph(
        [
            helper.make_node("MatMul", ["X", "W"], ["XW"]),
            helper.make_node("Add", ["XW", "B"], ["Y"]),
        ],
        "matmul_add",
        [helper.make_tensor_value_info("X", TensorProto.FLOAT, [2, 3])],
        [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [2, 2])],
        initializer=[w, b],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
