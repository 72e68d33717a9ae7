/*
 * Writes the GLSL text that weights a pixel by its horizontal distance from the projected source.
 * initTagger registers inputs under names that ownVariables and evalString rebuild from leafName,
 * so a renamed variable must change in each place.
 */
#include "ct/imagemath/WangWeights.h"

#include "ct/imagemath/ProjectiveLeafGeometry.h"

namespace Ostrelan::CT
{
	void WangWeights::initTagger(GeometryTagger& tagger) const
	{
		ProjectiveLeafGeometry::addSourceProjection(tagger);
		ProjectiveLeafGeometry::addSourceDistanceRatio(tagger);
		tagger.addVariable("DetPosTex", "vec2", [](const std::string& g, const std::string& t, const std::vector<int>&) {
			return "(tc.xy -  " + t + g + "DetSrcProj[index])";
		});
		tagger.addVariable("DetSrcRatioVar", "float", [](const std::string& g, const std::string& t, const std::vector<int>&) {
			return t + g + "DetSrcRatio";
		});
	}

	void WangWeights::ownUniforms(std::string& out, const std::string&) const
	{
		out += "#define PI 3.1415926535897932384626433832795\n";
	}

	void WangWeights::ownVariables(std::string& out, const std::string& t) const
	{
		const std::string d = t + leafName() + "DetSrcProj[index]";
		// Measures from the nearer edge: a source at 0.3 gives 0.3, one at 0.8 gives -0.2.
		out += "float " + m_name + "Theta = " + d + ".x > 0.5 ? " + d + ".x - 1.0 : " + d + ".x;\n";
	}

	std::string WangWeights::evalString(bool tag) const
	{
		if (tag)
			ImageMath::internal::tagAndAssignNamesHelper(*this, "");
		const std::string& g = leafName();
		const std::string x = "(" + g + "DetPosTex).x", r = g + "DetSrcRatioVar", theta = m_name + "Theta";
		// The fan angles of the pixel and of the band's edge, with the offset as the first operand.
		const std::string ax = "atan((" + x + "), (" + r + "))", at = "atan((" + theta + "), (" + r + "))";
		// At x = -Theta the sine is -1 and the weight 0; testing Theta for zero first avoids
		// dividing by atan(0).
		return "(((abs(" + x + ") > abs(" + theta + ")) || (" + theta + " == 0.0)) ? 1.0 : (0.5)*((1.0)+(sin(((PI)*(" + ax + "))/((2.0)*(" + at + "))))))";
	}
}
