#include "ct/imagemath/WangWeights.h"

#include "ct/imagemath/ProjectiveLeafGeometry.h"

#include <typeindex>

namespace Ostrelan::CT
{
	WangWeights::WangWeights(const SharedImageSet& set)
		: ProjectiveLeafTpl<WangWeights>(set)
	{
	}

	ImageDescriptor WangWeights::imgDesc() const
	{
		return projections->size() > 0 ? projections->get(0)->descriptor() : ImageDescriptor();
	}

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

	void WangWeights::tagAndAssignNames(ImageMath::internal::TagMap& tags, ImageMath::internal::CounterMap& counters,
		const std::string& prefix) const
	{
		ProjectiveGeometryImageMathLeaf::tagAndAssignNames(tags, counters, prefix);
		initTagger(*geometryTagger());
		int& k = counters[std::type_index(typeid(const WangWeights*))];
		m_name = "WangWeights" + std::to_string(k++);
	}

	void WangWeights::getUniformDefinitionList(std::string& out, const std::vector<int>& frames, const std::string& t) const
	{
		out += "#define PI 3.1415926535897932384626433832795\n";
		ProjectiveGeometryImageMathLeaf::getUniformDefinitionList(out, framesFor(frames), t);
	}

	void WangWeights::getVariableDefinitionList(std::string& out, const std::vector<int>& frames, const std::string& t) const
	{
		ProjectiveGeometryImageMathLeaf::getVariableDefinitionList(out, framesFor(frames), t);
		const std::string d = t + leafName() + "DetSrcProj[index]";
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
		return "(((abs(" + x + ") > abs(" + theta + ")) || (" + theta + " == 0.0)) ? 1.0 : (0.5)*((1.0)+(sin(((PI)*(" + ax + "))/((2.0)*(" + at + "))))))";
	}

	int WangWeights::setArguments(GL::Program& program, const std::vector<int>& frames, const std::string& prefix) const
	{
		return ProjectiveGeometryImageMathLeaf::setArguments(program, framesFor(frames), prefix);
	}
}
