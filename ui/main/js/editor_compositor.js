// The editor's compositor: catalogues, the frame state at a time, the preview, the audio graph and playback.
