/*
 * Builds the user-facing text of a CoreError from its kind, reading label_ as static text, owned_
 * as run-time text and first_/second_ as counts, as the header's factories fill them; the
 * out-of-range mark never shows in the text.
 */
#include "error.hpp"

namespace orvik {

std::string CoreError::display() const {
    std::string out;
    switch (kind_) {
        case ErrorKind::InvalidArgument:
            out = "invalid ";
            out += label_;
            out += ": ";
            out += owned_;
            break;
        case ErrorKind::NonFinite:
            out = label_;
            out += " must be finite";
            break;
        case ErrorKind::SingularGeometry:
            out = "singular geometry in ";
            out += label_;
            break;
        // Two factories share this kind: unresolved() sets owned_ and gives "context: reason",
        // while no_convergence() leaves it empty, so no_convergence(50, "solve") gives "solve did
        // not converge after 50 iterations".
        case ErrorKind::NoConvergence:
            out = label_;
            if (!owned_.empty()) {
                out += ": ";
                out += owned_;
                break;
            }
            out += " did not converge after ";
            out += std::to_string(first_);
            out += " iterations";
            break;
        // label_ is empty for this kind; dimension_mismatch(6, 7) gives "dimension mismatch:
        // expected 6, got 7".
        case ErrorKind::DimensionMismatch:
            out = "dimension mismatch: expected ";
            out += std::to_string(first_);
            out += ", got ";
            out += std::to_string(second_);
            break;
        case ErrorKind::UnsupportedCapability:
            out = owned_;
            out += " does not support ";
            out += label_;
            break;
        case ErrorKind::Overflow:
            out = "floating-point overflow in ";
            out += label_;
            break;
        case ErrorKind::IntegrationFailed:
            out = "integration of ";
            out += label_;
            out += " failed: ";
            out += owned_;
            break;
        case ErrorKind::DatasetUnavailable:
            out = "required dataset is unavailable: ";
            out += label_;
            break;
    }
    return out;
}

}  // namespace orvik
