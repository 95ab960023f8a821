// The editor's export: the dialog, the lossless trim and the composited render.
