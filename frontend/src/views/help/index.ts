// Registers the help pages with the frame.
import "./HelpPages";
