/* Identifies the layer in diagnostics. */
extern "C" const char trvc_layer_name[] = "tarvo win32 compat";
