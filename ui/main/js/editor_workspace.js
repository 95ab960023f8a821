// The editor workspace: the stage's clip, the media bin, the timeline and its drags, split and delete.
