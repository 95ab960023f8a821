// The editor's studio drawer: the tool rail, the asset grids and the inspector controls.
