// The overlay window's page. Its content arrives with the overlay's own work; until then
// the page only holds its root element. The page's single thread.
