// The editor's projects: the record, its load and autosave, the hub, undo and the editor's keys.
