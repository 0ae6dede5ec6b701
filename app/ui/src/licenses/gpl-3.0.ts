// The full text of the GNU General Public License version 3 (a chunk of its own).
import text from "./gpl-3.0.txt?raw";
export default text;
