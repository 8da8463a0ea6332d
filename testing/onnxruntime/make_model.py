#!/usr/bin/python3
"""Writes a tiny token-classification model for the detection model test.

usage: make_model.py TABLE_JSON OUT_DIR

TABLE_JSON holds {"table": [[logit, ...], ...]}: one row of label logits per
token id. The model maps input_ids [batch, seq] to logits [batch, seq,
labels] by looking each id up in the table (padding positions, whose
attention_mask is 0, get all-zero rows). The table is stored as external data
in model_q4f16.onnx_data beside model_q4f16.onnx, as the real bundle's
weights are.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main():
    table_path, out_dir = sys.argv[1], sys.argv[2]
    with open(table_path) as f:
        table = np.array(json.load(f)["table"], dtype=np.float32)
    labels = table.shape[1]
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask_3d"]),
        helper.make_node("Mul", ["rows", "mask_3d"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes,
        "privacy-filter-test",
        [
            helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"]),
            helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"]),
        ],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "sequence", labels])],
        initializer=[
            numpy_helper.from_array(table, "table"),
            numpy_helper.from_array(np.array([-1], dtype=np.int64), "last_axis"),
        ],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(os.path.join(out_dir, "onnx"), exist_ok=True)
    onnx.save_model(
        model,
        os.path.join(out_dir, "onnx", "model_q4f16.onnx"),
        save_as_external_data=True,
        all_tensors_to_one_file=True,
        location="model_q4f16.onnx_data",
        size_threshold=64,  # the table goes out, the small axis constant stays inline
    )


if __name__ == "__main__":
    main()
