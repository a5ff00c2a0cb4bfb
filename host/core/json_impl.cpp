// Boost.JSON's compiled part, once for the host core.
#include <boost/json/src.hpp>
