// The social tab's feed, composer, creators directory and right rail.
